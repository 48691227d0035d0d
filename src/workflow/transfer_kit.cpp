#include "workflow/transfer_kit.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "patch/delta_update.h"
#include "workflow/configuration.h"
#include "workflow/services.h"
#include "workflow/session.h"
#include "workflow/worker.h"

namespace cv {

void PrepareTransferKits(Session& s, std::size_t files, std::size_t patchUpdates) {
  const std::size_t wanted = std::min<std::size_t>(
      files, static_cast<std::size_t>(std::clamp(s.config.connections, kMinConnections, kMaxConnections)));
  const std::size_t held = s.transferKits.Count();
  // One update's worth (its ranges in flight are the `connections`
  // setting, as the update clamps it): a second one at the same time makes its own.
  const int inFlight = s.config.connections;
  const auto threads = patchUpdates != 0 ? static_cast<std::size_t>(DeltaUpdateThreads(inFlight)) : 0;
  const auto connections = patchUpdates != 0 ? static_cast<std::size_t>(DeltaUpdateConnections(inFlight)) : 0;
  const std::size_t spare = s.spareConnections.Count();
  if (held >= wanted && s.updateThreads.Idle() >= threads && spare >= connections) return;
  // Counted once: what the transfers take meanwhile is not made again.
  Worker::Start(s.workers, [&s, missingKits = wanted - std::min(held, wanted), threads,
                            missingConnections = connections - std::min(spare, connections)] {
    for (std::size_t i = 0; i < missingKits; ++i) {
      s.stop.Check();
      auto kit = std::make_unique<TransferKit>();
      kit->transport = s.services.MakeTransport();
      if (!kit->transport) return;
      kit->transport->Prepare();
      kit->sink.Prepare();
      s.transferKits.Put(std::move(kit));
    }
    s.stop.Check();
    s.updateThreads.Reserve(threads);
    for (std::size_t i = 0; i < missingConnections; ++i) {
      s.stop.Check();
      std::unique_ptr<IHttpTransport> transport = s.services.MakeTransport();
      if (!transport) return;
      transport->Prepare();
      s.spareConnections.Put(std::move(transport));
    }
  });
}

}  // namespace cv
