// The import hook's switch.
#pragma once

namespace twk {

// Installs import_override as builtins.__import__ (true), or puts
// import_original back while import_override is the installed one (false).
void set_import_enabled(bool enable);

}  // namespace twk
