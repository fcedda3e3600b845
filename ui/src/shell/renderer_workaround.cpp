// Settings of the web view's processes that must be in place before the first web view starts
// them, kept in this one place.
//
// WebKitGTK 2.42 and later render through DMA-BUF buffers shared with the GPU process. Under
// X11 several drivers (older Mesa, NVIDIA's proprietary driver, virtual displays such as Xvfb)
// cannot import those buffers and the window stays blank. Disabling the DMA-BUF renderer makes
// WebKit fall back to its shared-memory path, which works everywhere at a small cost. An
// operator's own setting of the variable wins. Wayland sessions are left alone.
#include "shell/renderer_workaround.h"

#include <cstdlib>
#include <cstring>

#include <webkit2/webkit2.h>

namespace installer_ui::shell {

void apply_renderer_workarounds() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    bool wayland = (session != nullptr && std::strcmp(session, "wayland") == 0) || std::getenv("WAYLAND_DISPLAY") != nullptr;
    bool affected = webkit_get_major_version() > 2 || (webkit_get_major_version() == 2 && webkit_get_minor_version() >= 42);
    if (affected && !wayland) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
}

// The wizard's scripts are our own and light (forms, a few lists), so JavaScriptCore runs them in
// its interpreter: with its JIT compilers off the web process holds about 10 MiB less at the
// Welcome step and maps no writable and executable memory. JavaScriptCore reads its options from
// `JSC_`-prefixed variables of the process environment, which WebKit hands on to the processes
// it starts; an operator's own setting wins.
void apply_script_engine_settings() { setenv("JSC_useJIT", "0", /*overwrite=*/0); }

}  // namespace installer_ui::shell
