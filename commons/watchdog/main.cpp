// The child watchdog: a small program of its own that the installer starts with exec
// (util/child_watchdog.cpp), so that it holds nothing of the installer's memory: no page of its
// heap, no copy of a secret. It starts with its end of the installer's socket as descriptor 3,
// the program file it runs from as descriptor 4, /dev/null as 0 to 2, an empty environment and
// nothing else open. It learns about every child program's process group and every folder that
// holds a live socket; when the socket closes (the installer has ended in whatever way) it asks
// each group still listed to stop with its stop signal, unless the installer already asked it,
// asks the SSH connection masters of the listed control folders to exit (they live in sessions
// of their own, which no group signal reaches), kills what is left once the group's grace has
// passed, and removes the listed files (and the folders of those listed with theirs).
//
// Built without the sanitizers and linked without the C++ library: its tables are static, it
// allocates nothing, and its memory stays the same however long the installer runs.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <dirent.h>
#include <unistd.h>

#include "util/child_watchdog_protocol.h"
#include "util/ssh_mux_exit.h"

namespace {

namespace protocol = installer_commons::util::child_watchdog::protocol;
using protocol::Message;
using protocol::Op;

struct Group {
    pid_t id;
    int stop_signal;
    std::int64_t grace_ns;
    std::int64_t kill_at_ns;
    bool open;
    bool asked;  // its stop signal has gone out; only the kill at kill_at_ns is left
    // A pidfd of the group's leader, opened when the group is listed (the installer has not reaped
    // the leader then), or -1 where the kernel gives none: while the leader runs, the id is surely
    // the group's.
    int leader;
    // The leader has been seen ended, and the group looked at for other members then.
    bool leader_ended;
};

Group groups[protocol::max_groups];
char files[protocol::max_files][sizeof(Message::path)];
bool file_alone[protocol::max_files];  // the folder stays
char master_folders[protocol::max_master_folders][sizeof(Message::path)];

std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t ms_to_ns(std::uint32_t ms) { return static_cast<std::int64_t>(ms) * 1'000'000; }

int open_leader(pid_t id) {
    const long fd = ::syscall(SYS_pidfd_open, id, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
}

bool leader_runs(const Group& g) {
    if (g.leader < 0) return false;
    pollfd p{g.leader, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// A decimal number of `text` up to `end` or its first other byte; -1 for none.
long number_at(const char*& text, const char* end) {
    long n = -1;
    for (; text < end && *text >= '0' && *text <= '9'; ++text) n = (n < 0 ? 0 : n * 10) + (*text - '0');
    return n;
}

enum class Members { none, some, unknown };

// Whether a process other than the one with the group's own id (its leader, or whoever has its id
// now) has the group's id as its group, from /proc (read with static buffers: nothing is
// allocated). Unknown where /proc cannot be read or is another process namespace's.
Members members_besides_leader(pid_t id) {
    static char text[512];
    const ssize_t self = ::readlink("/proc/self", text, sizeof text - 1);
    const char* at = text;
    if (self <= 0 || number_at(at, text + self) != ::getpid() || at != text + self) return Members::unknown;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return Members::unknown;
    alignas(8) static char entries[8192];
    Members found = Members::none;
    while (found == Members::none) {
        const ssize_t n = ::getdents64(proc, entries, sizeof entries);
        if (n < 0) found = Members::unknown;
        if (n <= 0) break;
        for (ssize_t offset = 0; offset < n && found == Members::none;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            const long pid = number_at(name, name + 16);
            if (pid <= 0 || *name != '\0' || pid == id) continue;
            char path[40] = "/proc/";
            ::memcpy(path + 6, entry->d_name, static_cast<std::size_t>(name - entry->d_name));
            ::memcpy(path + 6 + (name - entry->d_name), "/stat", 6);
            const int stat = ::open(path, O_RDONLY | O_CLOEXEC);
            if (stat < 0) continue;  // ended meanwhile
            ssize_t size = -1;
            do size = ::read(stat, text, sizeof text);
            while (size < 0 && errno == EINTR);
            ::close(stat);
            if (size <= 0) continue;
            // "pid (name) state parent group ...": the name may hold anything, but is at most 16
            // bytes, so the last ')' read ends it.
            const char* end = text + size;
            const char* close = static_cast<const char*>(::memrchr(text, ')', static_cast<std::size_t>(size)));
            if (close == nullptr || end - close < 6) continue;
            const char* field = close + 4;  // past ") S "
            if (number_at(field, end) < 0 || field == end || *field++ != ' ') continue;
            if (number_at(field, end) == id) found = Members::some;
        }
    }
    ::close(proc);
    return found;
}

// A group whose leader runs is there. When the leader is first seen ended (woken by its pidfd),
// its zombie may still be of the group until its reaper reaps it, and a process given its id
// right after that would be taken for the group: the group is there then only while a process
// other than the one with the group's id is of it. Later (others of the group lived on), or where
// the kernel gives no pidfd, the group is there while any process has its id as group (other
// members, or, should it have ended, a new group of that id).
bool group_gone(Group& g) {
    if (leader_runs(g)) return false;
    if (g.leader >= 0 && !g.leader_ended) {
        g.leader_ended = true;
        const Members members = members_besides_leader(g.id);
        if (members != Members::unknown) return members == Members::none;
    }
    return ::kill(-g.id, 0) != 0 && errno == ESRCH;
}

void close_group(Group& g) {
    g.open = false;
    if (g.leader >= 0) ::close(g.leader);
    g.leader = -1;
}

Group* listed(pid_t id) {
    for (auto& g : groups)
        if (g.open && g.id == id) return &g;
    return nullptr;
}

void ask_to_stop(Group& g, int stop_signal, std::int64_t kill_at_ns) {
    if (g.asked) return;
    g.asked = true;
    g.kill_at_ns = kill_at_ns;
    if (::kill(-g.id, stop_signal) != 0 && errno == ESRCH) close_group(g);
}

void handle(const Message& m) {
    switch (m.op) {
        case Op::watch_group:
            for (auto& g : groups) {
                if (g.open) continue;
                g = Group{m.group, m.stop_signal, ms_to_ns(m.grace_ms), 0, true, false, open_leader(m.group), false};
                break;
            }
            break;
        case Op::unwatch_group:
            for (auto& g : groups)
                if (g.open && g.id == m.group) close_group(g);
            break;
        case Op::stop_group:
            if (Group* g = listed(m.group)) ask_to_stop(*g, m.stop_signal, now_ns() + ms_to_ns(m.grace_ms));
            break;
        case Op::stopping_group:
            if (Group* g = listed(m.group)) {
                g->asked = true;
                g->kill_at_ns = now_ns() + ms_to_ns(m.grace_ms);
            }
            break;
        case Op::remove_with_folder_at_exit:
        case Op::remove_file_at_exit:
            for (std::size_t i = 0; i < protocol::max_files; ++i) {
                if (files[i][0] != '\0') continue;
                ::memcpy(files[i], m.path, sizeof m.path);
                file_alone[i] = m.op == Op::remove_file_at_exit;
                break;
            }
            break;
        case Op::keep_at_exit:
            for (auto& f : files)
                if (::strcmp(f, m.path) == 0) f[0] = '\0';
            for (auto& f : master_folders)
                if (::strcmp(f, m.path) == 0) f[0] = '\0';
            break;
        case Op::end_ssh_masters_at_exit:
            for (auto& f : master_folders) {
                if (f[0] != '\0') continue;
                ::memcpy(f, m.path, sizeof m.path);
                break;
            }
            break;
        case Op::echo:
            // Blocks only while the installer reads nothing (stopped); it reads every answer.
            while (::send(protocol::channel_fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
            }
            break;
        case Op::started:
            break;
    }
}

void end_listed_masters() {
    for (auto& folder : master_folders)
        if (folder[0] != '\0') (void)installer_commons::util::ssh_mux::end_masters_in(folder);
}

// Every group still listed is asked to stop (unless it was already), then each is waited for
// until its grace has passed and killed if it is still there (ARCHITECTURE.md says what is left
// of id reuse). The connection masters are asked
// to exit at once (they hold logged-in connections to the machines, and no group's grace is
// theirs), and again once the groups have gone, for any master a program started meanwhile.
void stop_all_groups() {
    const std::int64_t asked_at = now_ns();
    for (auto& g : groups)
        if (g.open) ask_to_stop(g, g.stop_signal, asked_at + g.grace_ns);
    end_listed_masters();
    while (true) {
        bool waiting = false;
        const std::int64_t now = now_ns();
        for (auto& g : groups) {
            if (!g.open) continue;
            if (group_gone(g)) {
                close_group(g);
            } else if (now >= g.kill_at_ns) {
                ::kill(-g.id, SIGKILL);
                close_group(g);
            } else {
                waiting = true;
            }
        }
        if (!waiting) break;
        // Woken at once when a leader ends, so that a group that ends with its leader is seen gone
        // before its id can be given out again; looked at every 20 ms otherwise.
        static pollfd leaders[protocol::max_groups];
        nfds_t count = 0;
        for (const auto& g : groups)
            if (g.open && leader_runs(g)) leaders[count++] = pollfd{g.leader, POLLIN, 0};
        if (count > 0) {
            (void)::poll(leaders, count, 20);
        } else {
            const timespec slice{0, 20'000'000};
            ::nanosleep(&slice, nullptr);
        }
    }
    end_listed_masters();
}

void remove_files() {
    for (std::size_t i = 0; i < protocol::max_files; ++i) {
        char* f = files[i];
        if (f[0] == '\0') continue;
        ::unlink(f);
        if (file_alone[i]) continue;
        char* slash = ::strrchr(f, '/');
        if (slash != nullptr && slash != f) {
            *slash = '\0';
            ::rmdir(f);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::close(protocol::image_fd);
    // Started as /proc/self/fd/4, its process name would be "4": it takes its own name instead,
    // of which the kernel keeps the first 15 bytes (protocol::program_name).
    ::prctl(PR_SET_NAME, protocol::program_name, 0, 0, 0);
    // Terminal signals and the installer's own are not for the watchdog: it ends when the
    // installer has gone and it has cleaned up after it.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    const int ignored[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};
    for (int sig : ignored) ::sigaction(sig, &ignore, nullptr);
    if (::chdir("/") != 0) {
    }
    // A second process, nobody's child but init's (or a subreaper's): no one has to reap it,
    // and no wait of the installer for "any child" ever meets it. The first one tells the
    // installer its id and leaves.
    // With stay_argument, this process is the watchdog and says so itself.
    const bool stay = argc > 1 && ::strcmp(argv[1], protocol::stay_argument) == 0;
    const pid_t watchdog = stay ? 0 : ::fork();
    if (watchdog < 0) return 1;
    if (watchdog > 0 || stay) {
        Message hello{};
        hello.op = Op::started;
        hello.group = stay ? ::getpid() : watchdog;
        while (true) {
            if (::send(protocol::channel_fd, &hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello) break;
            if (errno != EINTR) return 1;
        }
        if (!stay) return 0;
    }

    while (true) {
        Message m;
        const ssize_t n = ::recv(protocol::channel_fd, &m, sizeof m, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the installer has gone
        if (static_cast<std::size_t>(n) != sizeof m) continue;
        m.path[sizeof m.path - 1] = '\0';
        handle(m);
    }
    stop_all_groups();
    // The folders last: their sockets served the programs just ended.
    remove_files();
    return 0;
}
