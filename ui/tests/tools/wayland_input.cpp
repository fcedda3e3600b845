/*
 * Feeds pointer and keyboard input to a wlroots compositor and finds where this process's window
 * lies in it. The tables describe the protocols to libwayland, and connect binds the managers and
 * the seat, then makes one pointer and one idle keyboard that last as long as the object. A click
 * takes a place from window_place, a move_to there, then left_button for the press and again for
 * the release; each of these two waits for the compositor. Text goes another way: wtype_args turns
 * it into arguments and run_wtype runs the program with them. Failures come back as text, not as
 * exceptions.
 */
#include "wayland_input.h"

#include <ctime>
#include <functional>
#include <string_view>
#include <mutex>

#include <glib.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <wayland-client.h>

namespace qv_wayland {
namespace {

// wlroots' virtual-pointer protocol (zwlr_virtual_pointer_unstable_v1, version 1), declared
// here as wayland-scanner would: no Debian package ships its description. Only the requests
// up to the ones used are sent; the tables list them all so that the opcodes are the protocol's.
extern const wl_interface pointer_interface;
// One entry per argument, null where the argument is no typed object. Five are enough for the
// longest signature that uses it, "uuuuu" of motion_absolute.
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
// By argument position in "?on": the seat, then the new pointer. The question mark lets the seat
// be null.
const wl_interface* create_types[] = {&wl_seat_interface, &pointer_interface};
const wl_message pointer_requests[] = {
    {"motion", "uff", no_types},         {"motion_absolute", "uuuuu", no_types}, {"button", "uuu", no_types},
    {"axis", "uuf", no_types},           {"frame", "", no_types},                {"axis_source", "u", no_types},
    {"axis_stop", "uu", no_types},       {"axis_discrete", "uufi", no_types},    {"destroy", "", no_types},
};
// The 9 is the number of entries in pointer_requests and must change with it; the 0 and the null
// after it say that the object has no events.
const wl_interface pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9, pointer_requests, 0, nullptr};
const wl_message manager_requests[] = {
    {"create_virtual_pointer", "?on", create_types},
    {"destroy", "", no_types},
};
const wl_interface manager_interface = {"zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, nullptr};

// The virtual-keyboard protocol (zwp_virtual_keyboard_unstable_v1, version 1), likewise.
extern const wl_interface keyboard_interface;
const wl_interface* keyboard_create_types[] = {&wl_seat_interface, &keyboard_interface};
// The "h" in keymap's signature is a file descriptor, handed over through the socket beside the
// message.
const wl_message keyboard_requests[] = {
    {"keymap", "uhu", no_types}, {"key", "uuu", no_types}, {"modifiers", "uuuu", no_types}, {"destroy", "", no_types}};
const wl_interface keyboard_interface = {"zwp_virtual_keyboard_v1", 1, 4, keyboard_requests, 0, nullptr};
const wl_message keyboard_manager_requests[] = {{"create_virtual_keyboard", "on", keyboard_create_types}};
const wl_interface keyboard_manager_interface = {"zwp_virtual_keyboard_manager_v1", 1, 1, keyboard_manager_requests,
                                                 0, nullptr};
// Opcodes: positions in keyboard_requests. Both enums are unscoped, so this destroy (3) needs a
// name other than the pointer's destroy (8).
enum KeyboardRequest : std::uint32_t { keymap = 0, keyboard_destroy = 3 };

// The idle keyboard's keymap: one key, never pressed.
constexpr std::string_view idle_keymap = R"(xkb_keymap {
xkb_keycodes "qv" { minimum = 8; maximum = 9; <K1> = 9; };
xkb_types "qv" { include "complete" };
xkb_compatibility "qv" { include "complete" };
xkb_symbols "qv" { key <K1> { [ VoidSymbol ] }; };
};
)";

enum PointerRequest : std::uint32_t { motion_absolute = 1, button = 2, frame = 4, destroy = 8 };

// Milliseconds cut to the protocol's 32 bits: 5 s and 250'000'000 ns give 5250. The value wraps to
// 0 after about 49.7 days, so only differences between times mean something.
std::uint32_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1'000'000);
}

// A program's standard output, run with argv only (no shell), or its failure.
std::expected<std::string, std::string> output_of(const std::vector<std::string>& argv) {
    // The pointers lead into argv's own strings, which outlive the call, and the list must end
    // with a null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    // The null environment passes on this process's own, so the child finds the same compositor.
    // The call blocks until the child ends, for wtype until the whole text is typed.
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error)) {
        std::string message = error != nullptr ? error->message : "cannot start " + argv[0];
        if (error != nullptr) g_error_free(error);
        return std::unexpected(message);
    }
    std::string text = out != nullptr ? out : "", errors = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    // False for a non-zero exit status and for an end by a signal; what the program wrote on
    // standard error then becomes the message.
    if (!g_spawn_check_wait_status(status, nullptr)) return std::unexpected(argv[0] + " failed: " + errors);
    return text;
}

}  // namespace

// The proxies stay null until made, which lets the destructor clean up after a connect that
// stopped halfway.
struct VirtualInput::Parts {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_proxy* manager = nullptr;
    wl_proxy* pointer = nullptr;
    wl_proxy* keyboard_manager = nullptr;
    wl_proxy* keyboard = nullptr;
    wl_proxy* seat = nullptr;
    // Held from a gesture's first request to the end of its roundtrip, so that two threads cannot
    // mix their requests into one frame.
    std::mutex mutex;

    // Sends what was asked and waits until the compositor has taken it.
    std::expected<void, std::string> sent() {
        // The requests have no reply of their own, so a protocol error shows only here, as a
        // failed roundtrip. In connect the same wait also delivers the registry's events to the
        // listener.
        if (wl_display_roundtrip(display) < 0) return std::unexpected(std::string("the compositor's connection broke"));
        return {};
    }
};

std::expected<std::unique_ptr<VirtualInput>, std::string> VirtualInput::connect() {
    auto parts = std::make_unique<Parts>();
    parts->display = wl_display_connect(nullptr);
    if (parts->display == nullptr) return std::unexpected(std::string("cannot connect to the Wayland compositor"));
    // From here on each early return runs the destructor, which releases what was made so far. The
    // constructor is private, so make_unique cannot call it.
    std::unique_ptr<VirtualInput> made(new VirtualInput(std::move(parts)));
    Parts& p = *made->parts_;
    p.registry = wl_display_get_registry(p.display);
    // Static because libwayland keeps the pointer to the listener and does not copy it.
    static const wl_registry_listener listener{
        +[](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
            auto* self = static_cast<Parts*>(data);
            const std::string_view named(interface);
            // The first global of each kind is kept, so with several seats the keyboard goes to
            // the one announced first.
            if (named == manager_interface.name && self->manager == nullptr)
                self->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
            if (named == keyboard_manager_interface.name && self->keyboard_manager == nullptr)
                self->keyboard_manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &keyboard_manager_interface, 1));
            if (named == wl_seat_interface.name && self->seat == nullptr)
                self->seat = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        },
        +[](void*, wl_registry*, std::uint32_t) {},
    };
    // Attached before the roundtrip, during which the globals are announced. A manager still null
    // after it is one the compositor does not offer.
    wl_registry_add_listener(p.registry, &listener, &p);
    if (auto ok = p.sent(); !ok) return std::unexpected(ok.error());
    if (p.manager == nullptr)
        return std::unexpected(std::string("the compositor offers no virtual pointer (zwlr_virtual_pointer_manager_v1)"));
    if (p.keyboard_manager == nullptr || p.seat == nullptr)
        return std::unexpected(std::string("the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)"));
    // No seat named: the compositor's default seat.
    p.pointer = wl_proxy_marshal_flags(p.manager, 0, &pointer_interface, 1, 0, nullptr, nullptr);
    // A keyboard that stays, as an operator's does: wtype's come and go with each text, and a
    // seat whose last keyboard went would take the window's keyboard (and its focus) away
    // between them, and give it back while wtype's first key is on its way.
    p.keyboard = wl_proxy_marshal_flags(p.keyboard_manager, 0, &keyboard_interface, 1, 0, p.seat, nullptr);
    int fd = memfd_create("qv-idle-keymap", MFD_CLOEXEC);
    // A short write counts as a failure. The second write adds the terminating NUL, which the size
    // sent with the keymap includes.
    if (fd < 0 || write(fd, idle_keymap.data(), idle_keymap.size()) != static_cast<ssize_t>(idle_keymap.size()) ||
        write(fd, "", 1) != 1) {
        if (fd >= 0) close(fd);
        return std::unexpected(std::string("cannot write the idle keyboard's keymap"));
    }
    wl_proxy_marshal_flags(p.keyboard, keymap, nullptr, 1, 0, static_cast<std::uint32_t>(WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1), fd,
                           static_cast<std::uint32_t>(idle_keymap.size() + 1));
    auto ok = p.sent();
    // Closed before the result is looked at, so that success and failure both release it.
    close(fd);
    if (!ok) return std::unexpected(ok.error());
    return made;
}

VirtualInput::VirtualInput(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Pointer and keyboard go first, with requests that tell the compositor; the other proxies are
// released on this side only. The flush sends those requests, still buffered, before the
// connection closes. No lock is taken, so no gesture may be under way in another thread.
VirtualInput::~VirtualInput() {
    Parts& p = *parts_;
    if (p.pointer != nullptr) wl_proxy_marshal_flags(p.pointer, destroy, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    if (p.keyboard != nullptr) wl_proxy_marshal_flags(p.keyboard, keyboard_destroy, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    if (p.manager != nullptr) wl_proxy_destroy(p.manager);
    if (p.keyboard_manager != nullptr) wl_proxy_destroy(p.keyboard_manager);
    if (p.seat != nullptr) wl_proxy_destroy(p.seat);
    if (p.registry != nullptr) wl_registry_destroy(p.registry);
    if (p.display != nullptr) {
        wl_display_flush(p.display);
        wl_display_disconnect(p.display);
    }
}

std::expected<void, std::string> VirtualInput::move_to(int x, int y, int width, int height) {
    // The last valid x is width - 1: with a width of 1920, 1919 passes and 1920 does not. Negative
    // values must stop here, as the casts below would turn -1 into 4294967295. A layout size of 0,
    // window_place's answer for a missing field, refuses every point.
    if (x < 0 || y < 0 || x >= width || y >= height)
        return std::unexpected("(" + std::to_string(x) + ", " + std::to_string(y) + ") is off the compositor's layout");
    Parts& p = *parts_;
    std::lock_guard lock(p.mutex);
    wl_proxy_marshal_flags(p.pointer, motion_absolute, nullptr, 1, 0, now_ms(), static_cast<std::uint32_t>(x),
                           static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    // The frame ends the group of pointer events that belong together.
    wl_proxy_marshal_flags(p.pointer, frame, nullptr, 1, 0);
    return p.sent();
}

// Acts where the last move_to left the pointer. The caller pairs press and release, and each
// carries its own time.
std::expected<void, std::string> VirtualInput::left_button(bool pressed) {
    Parts& p = *parts_;
    std::lock_guard lock(p.mutex);
    wl_proxy_marshal_flags(p.pointer, button, nullptr, 1, 0, now_ms(), static_cast<std::uint32_t>(BTN_LEFT),
                           pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    wl_proxy_marshal_flags(p.pointer, frame, nullptr, 1, 0);
    return p.sent();
}

std::expected<WindowPlace, std::string> window_place() {
    auto tree_text = output_of({"swaymsg", "--raw", "--type", "get_tree"});
    if (!tree_text) return std::unexpected(tree_text.error());
    // With false as the last argument a parse error gives a discarded value and throws nothing.
    auto tree = nlohmann::json::parse(*tree_text, nullptr, false);
    if (tree.is_discarded() || !tree.contains("rect")) return std::unexpected(std::string("swaymsg's tree is not JSON"));
    const auto size = [&](const char* field) {
        const auto& r = tree["rect"];
        return r.contains(field) && r[field].is_number_integer() ? r[field].get<int>() : 0;
    };
    WindowPlace place{0, 0, size("width"), size("height")};
    const int pid = static_cast<int>(getpid());
    // Depth first, tiled children before floating ones, ending at the first view with our pid; of
    // several windows of this process, that one is answered. A std::function, since the lambda
    // calls itself.
    std::function<bool(const nlohmann::json&)> find = [&](const nlohmann::json& node) {
        const auto at = [&](const char* rect, const char* field) {
            const auto& r = node[rect];
            return r.contains(field) && r[field].is_number_integer() ? r[field].get<int>() : 0;
        };
        const bool ours = node.contains("pid") && node["pid"].is_number_integer() && node["pid"].get<int>() == pid;
        // Both rectangles must be there, because at() indexes a const node, which requires the key
        // to exist.
        if (ours && node.contains("rect") && node.contains("window_rect")) {
            // window_rect is relative to rect: a rect at x 100 with a window_rect at x 2 puts the
            // content at 102.
            place.x = at("rect", "x") + at("window_rect", "x");
            place.y = at("rect", "y") + at("window_rect", "y");
            return true;
        }
        for (const char* children : {"nodes", "floating_nodes"})
            if (node.contains(children) && node[children].is_array())
                for (const auto& child : node[children])
                    if (find(child)) return true;
        return false;
    };
    if (!find(tree)) return std::unexpected(std::string("sway shows no window of this process"));
    return place;
}

// Cuts the text into runs of plain characters and named keys, with a pause between neighbours.
// "ab{Return}c" with 40 ms gives: -d 40 ab -s 40 -k Return -s 40 c.
std::vector<std::string> wtype_args(const std::string& text, int delay_ms) {
    const std::string pause = std::to_string(delay_ms);
    std::vector<std::string> args{"-d", pause};
    bool first = true;
    auto next = [&] {
        if (!first) args.insert(args.end(), {"-s", pause});
        first = false;
    };
    std::string run;  // plain characters not yet given
    auto give_run = [&] {
        if (run.empty()) return;
        next();
        args.push_back(run);
        run.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A brace that is never closed finds npos and is typed as a plain character.
        std::size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
        if (close != std::string::npos) {
            give_run();
            next();
            args.insert(args.end(), {"-k", text.substr(i + 1, close - i - 1)});
            // The loop's own increment then steps past the closing brace.
            i = close;
        } else if (run.empty() && text[i] == '-') {
            // A text that starts with '-' would be read as an option: that key by name.
            next();
            // Only at the start of a run: "a-b" stays one piece, while "-5" becomes the key minus,
            // a pause and "5". The run stays empty, so a second '-' is caught as well.
            args.insert(args.end(), {"-k", "minus"});
        } else {
            // Works byte by byte, yet UTF-8 text stays whole, since braces and '-' never occur
            // inside a multi-byte character.
            run += text[i];
        }
    }
    give_run();
    return args;
}

// Each argument reaches wtype as it stands, so spaces and quotes in a text need no escaping.
std::string run_wtype(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"wtype"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto done = output_of(argv);
    return done ? std::string() : done.error();
}

}  // namespace qv_wayland
