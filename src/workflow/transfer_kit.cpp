#include "workflow/transfer_kit.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "workflow/configuration.h"
#include "workflow/services.h"
#include "workflow/session.h"
#include "workflow/worker.h"

namespace cv {

std::unique_ptr<TransferKit> TransferKitShelf::Take() {
  std::lock_guard<Mutex> lock(m_mutex);
  if (m_kits.empty()) return nullptr;
  std::unique_ptr<TransferKit> kit = std::move(m_kits.back());
  m_kits.pop_back();
  return kit;
}

void TransferKitShelf::Put(std::unique_ptr<TransferKit> kit) {
  std::lock_guard<Mutex> lock(m_mutex);
  m_kits.push_back(std::move(kit));
}

std::size_t TransferKitShelf::Count() const {
  std::lock_guard<Mutex> lock(m_mutex);
  return m_kits.size();
}

void PrepareTransferKits(Session& s, std::size_t files) {
  const std::size_t wanted = std::min<std::size_t>(
      files, static_cast<std::size_t>(std::clamp(s.config.connections, kMinConnections, kMaxConnections)));
  const std::size_t held = s.transferKits.Count();
  if (held >= wanted) return;
  // Counted once: kits that the transfers take meanwhile are not made again.
  Worker::Start(s.workers, [&s, missing = wanted - held] {
    for (std::size_t i = 0; i < missing; ++i) {
      s.stop.Check();
      auto kit = std::make_unique<TransferKit>();
      kit->transport = s.services.MakeTransport();
      if (!kit->transport) return;
      kit->transport->Prepare();
      kit->sink.Prepare();
      s.transferKits.Put(std::move(kit));
    }
  });
}

}  // namespace cv
