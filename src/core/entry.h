/*
 * Declares the load and unload hook and its reason codes.
 */
#pragma once

#include "qeldc.h"

namespace qel::core {

enum class LoadReason { process_attach, process_detach, thread_attach, thread_detach };

QelStatus library_entry(LoadReason reason) noexcept;

}  // namespace qel::core
