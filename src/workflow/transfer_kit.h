// What one transfer thread of the download needs for its files: a transport
// (its own kept-alive connection, with the transport's thread) and a hashing
// sink (its buffers and hashing thread).
//
// Under Wine a new thread costs 4 to 6 ms, and the first file of every
// transfer used to wait for two of them in turn. So as soon as a check has
// found files to fetch, a worker makes the first round's kits (threads
// started, no connection opened) and puts them on the session's shelf while
// the player looks at the ready window; the transfer threads of the first
// round take them, and make their own when none is left. A kit is used by
// one transfer thread and dropped with it: later rounds (after a pause or a
// failure, maybe minutes on) start on fresh connections, as before.
//
// Threads. The shelf is shared by the preparing worker and the transfer
// threads; a kit belongs to whichever thread holds it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "download/http_transport.h"
#include "platform/sync.h"
#include "workflow/hashing_sink.h"

namespace cv {

class Session;

struct TransferKit {
  std::unique_ptr<IHttpTransport> transport;  // null until made
  HashingSink sink;
};

class TransferKitShelf {
 public:
  // A kit made ahead, or null when none is left.
  std::unique_ptr<TransferKit> Take();
  void Put(std::unique_ptr<TransferKit> kit);
  std::size_t Count() const;

 private:
  mutable Mutex m_mutex;
  std::vector<std::unique_ptr<TransferKit>> m_kits;
};

// Starts a worker that fills the session's shelf up to the first round's
// number of transfers (`files` still to fetch, at most the `connections`
// setting). Without effect when the shelf holds enough, or no thread can be
// made; the transfers then make their own kits.
void PrepareTransferKits(Session& s, std::size_t files);

}  // namespace cv
