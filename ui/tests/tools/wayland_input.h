// Test-support input for a window that runs on a wlroots compositor (sway): clicks through the
// compositor's virtual-pointer protocol, from a Wayland connection of this process's own and
// with the times of this machine's monotonic clock, and keys through Debian's wtype (whose
// virtual keyboard gives every key the time 0, as some remote-desktop and accessibility tools
// do). Where the window is on the compositor's output comes from sway's IPC (swaymsg).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv_wayland {

// One virtual pointer and one idle virtual keyboard of the compositor named by WAYLAND_DISPLAY,
// kept for the process's life (a seat offers its clients a pointer and a keyboard while it has
// such devices; devices made per click or per text would come and go, and the window's pointer
// and keyboard with them).
class VirtualInput {
public:
    static std::expected<std::unique_ptr<VirtualInput>, std::string> connect();
    ~VirtualInput();
    VirtualInput(const VirtualInput&) = delete;
    VirtualInput& operator=(const VirtualInput&) = delete;

    // Moves the pointer to (x, y) of the compositor's layout, whose size is width x height.
    std::expected<void, std::string> move_to(int x, int y, int width, int height);
    // Presses or releases the left button where the pointer is.
    std::expected<void, std::string> left_button(bool pressed);

private:
    struct Parts;
    explicit VirtualInput(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// Where this process's window is on sway's layout (its content's top-left corner), and the
// layout's size: from `swaymsg -t get_tree`, the view whose pid is this process's.
struct WindowPlace {
    int x = 0, y = 0;
    int layout_width = 0, layout_height = 0;
};
std::expected<WindowPlace, std::string> window_place();

// wtype's arguments for a text: its characters typed delay_ms apart, "{name}" as the key of
// that keysym name ("{Return}", "{dead_acute}").
std::vector<std::string> wtype_args(const std::string& text, int delay_ms);
// Runs wtype with these arguments, answers its failure ("" when it typed them all).
std::string run_wtype(const std::vector<std::string>& args);

}  // namespace qv_wayland
