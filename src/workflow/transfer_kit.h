// What one transfer thread of the download needs for its files: a transport
// (its own kept-alive connection, with the transport's thread) and a hashing
// sink (its buffers and hashing thread).
//
// Under Wine a new thread costs milliseconds, and the first file of every
// transfer would wait for two of them in turn. So as soon as a check has
// found files to fetch, a worker makes the first round's kits (threads
// started, no connection opened) and puts them on the session's shelf while
// the player looks at the ready window; the transfer threads of the first
// round take them, and make their own when none is left. A kit is used by
// one transfer thread and dropped with it: later rounds (after a pause or a
// failure, maybe minutes on) start on fresh connections.
//
// A patch update of a file (patch/delta_update.h) starts several
// threads of its own and opens further connections: when the check has
// found a file it may update so, the same worker then fills the session's
// thread pool with the threads one update takes and puts the transports
// for its further connections (threads started, no connection opened) on a
// shelf of their own. The update's threads go back to the pool when it
// ends; its transports are dropped with it.
//
// Threads. The shelves are shared by the preparing worker and the transfer
// threads; a kit or transport belongs to whichever thread holds it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "download/http_transport.h"
#include "platform/sync.h"
#include "transfer/hashing_sink.h"

namespace cv {

class Session;

struct TransferKit {
  std::unique_ptr<IHttpTransport> transport;  // null until made
  HashingSink sink;
};

// Things made ahead, taken by whoever needs one first.
template <class T>
class Shelf {
 public:
  // One made ahead, or null when none is left.
  std::unique_ptr<T> Take() {
    std::lock_guard<Mutex> lock(m_mutex);
    if (m_held.empty()) return nullptr;
    std::unique_ptr<T> one = std::move(m_held.back());
    m_held.pop_back();
    return one;
  }
  void Put(std::unique_ptr<T> one) {
    std::lock_guard<Mutex> lock(m_mutex);
    m_held.push_back(std::move(one));
  }
  std::size_t Count() const {
    std::lock_guard<Mutex> lock(m_mutex);
    return m_held.size();
  }

 private:
  mutable Mutex m_mutex;
  std::vector<std::unique_ptr<T>> m_held;  // guarded by m_mutex
};

using TransferKitShelf = Shelf<TransferKit>;
using TransportShelf = Shelf<IHttpTransport>;

// Starts a worker that fills the session's shelf up to the first round's
// number of transfers (`files` still to fetch, at most the `connections`
// setting), then, when `patchUpdates` (files the download may update from
// their old copies) is not 0, the thread pool and the shelf of further
// connections for one such update. Without effect when everything is there
// already, or no thread can be made; the transfers then make their own.
void PrepareTransferKits(Session& s, std::size_t files, std::size_t patchUpdates);

}  // namespace cv
