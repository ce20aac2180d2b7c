// The load-time entry point: the loader runs it on load and unload. The
// library has nothing to set up, so it does nothing and reports success.
#include "entry.h"

namespace qel::core {

QelStatus library_entry(LoadReason) noexcept { return qelStatusOk; }

namespace {
__attribute__((constructor)) void on_load() { library_entry(LoadReason::process_attach); }
__attribute__((destructor)) void on_unload() { library_entry(LoadReason::process_detach); }
}  // namespace

}  // namespace qel::core
