// Ending OpenSSH connection masters over their control sockets (util/ssh_mux_exit.h). Plain C
// library calls only: the child watchdog program (commons/watchdog) is built from this file too.
#include "util/ssh_mux_exit.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace installer_commons::util::ssh_mux {

namespace {

constexpr std::uint32_t msg_hello = 0x00000001;
constexpr std::uint32_t c_terminate = 0x10000005;
constexpr std::uint32_t s_ok = 0x80000001;
constexpr std::uint32_t protocol_version = 4;
// A master's hello carries no extensions today; more than this is not a master's.
constexpr std::uint32_t max_packet = 1024;
constexpr std::uint32_t request_id = 1;

std::int64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

void put_u32(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

std::uint32_t get_u32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | static_cast<std::uint32_t>(at[3]);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, std::int64_t deadline_ms) {
    while (true) {
        const std::int64_t left = deadline_ms - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, const unsigned char* data, std::size_t size, std::int64_t deadline_ms) {
    while (size > 0) {
        if (!wait_for(fd, POLLOUT, deadline_ms)) return false;
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A packet of one 32-bit field after its type: the hello (the protocol version) and the
// terminate request (its request id).
bool send_packet(int fd, std::uint32_t type, std::uint32_t field, std::int64_t deadline_ms) {
    unsigned char packet[12];
    put_u32(packet, 8);
    put_u32(packet + 4, type);
    put_u32(packet + 8, field);
    return send_all(fd, packet, sizeof packet, deadline_ms);
}

enum class Read { done, closed, failed };

// Reads exactly `size` bytes. `closed` when the peer closed before the first byte.
Read read_all(int fd, unsigned char* into, std::size_t size, std::int64_t deadline_ms) {
    std::size_t got = 0;
    while (got < size) {
        if (!wait_for(fd, POLLIN, deadline_ms)) return Read::failed;
        const ssize_t n = ::recv(fd, into + got, size - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n == 0 && got == 0) return Read::closed;
        if (n < 0 && errno == ECONNRESET && got == 0) return Read::closed;
        if (n <= 0) return Read::failed;
        got += static_cast<std::size_t>(n);
    }
    return Read::done;
}

// One packet: its type and up to sizeof(body) bytes of what follows (the rest is read and
// dropped).
struct Packet {
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    unsigned char body[16]{};
};

Read read_packet(int fd, Packet& packet, std::int64_t deadline_ms) {
    unsigned char head[8];
    const Read first = read_all(fd, head, 4, deadline_ms);
    if (first != Read::done) return first;
    const std::uint32_t length = get_u32(head);
    if (length < 4 || length > max_packet) return Read::failed;
    if (read_all(fd, head + 4, 4, deadline_ms) != Read::done) return Read::failed;
    packet.type = get_u32(head + 4);
    packet.length = length - 4;
    std::uint32_t left = packet.length;
    std::size_t kept = 0;
    while (left > 0) {
        unsigned char scratch[64];
        const std::uint32_t chunk = left < sizeof scratch ? left : sizeof scratch;
        if (read_all(fd, scratch, chunk, deadline_ms) != Read::done) return Read::failed;
        for (std::uint32_t i = 0; i < chunk && kept < sizeof packet.body; ++i) packet.body[kept++] = scratch[i];
        left -= chunk;
    }
    return Read::done;
}

struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

bool is_socket(int folder_fd, const char* name, unsigned char type) {
    if (type == DT_SOCK) return true;
    if (type != DT_UNKNOWN) return false;
    struct stat st{};
    return ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode);
}

// Calls `each(name)` for every socket in the open folder (getdents64: readdir allocates).
template <typename F>
void for_each_socket(int folder_fd, F each) {
    if (::lseek(folder_fd, 0, SEEK_SET) != 0) return;
    alignas(8) char buffer[4096];
    while (true) {
        const long n = ::syscall(SYS_getdents64, folder_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
            std::uint16_t record = 0;
            std::memcpy(&record, buffer + at + 16, sizeof record);
            const unsigned char type = static_cast<unsigned char>(buffer[at + 18]);
            const char* name = buffer + at + 19;
            if (record == 0) return;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && is_socket(folder_fd, name, type))
                each(name);
            at += record;
        }
    }
}

}  // namespace

bool ask_master_to_exit(const char* socket_path, int limit_ms) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socket_path);
    if (length == 0 || length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket_path, length + 1);
    const std::int64_t deadline = now_ms() + limit_ms;

    Socket s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return false;
    // A Unix socket connects at once or not at all (EAGAIN: a backlog that is full).
    while (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        if (errno != EINTR) return false;

    if (!send_packet(s.fd, msg_hello, protocol_version, deadline)) return false;
    Packet theirs;
    if (read_packet(s.fd, theirs, deadline) != Read::done) return false;
    if (theirs.type != msg_hello || theirs.length < 4 || get_u32(theirs.body) != protocol_version) return false;

    if (!send_packet(s.fd, c_terminate, request_id, deadline)) return false;
    Packet answer;
    switch (read_packet(s.fd, answer, deadline)) {
    case Read::closed: return true;  // the master quit before its answer went out
    case Read::failed: return false;
    case Read::done: break;
    }
    return answer.type == s_ok && answer.length >= 4 && get_u32(answer.body) == request_id;
}

int end_masters_in(const char* folder) {
    Socket dir{::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
    if (dir.fd < 0) return 0;
    const std::size_t folder_length = std::strlen(folder);
    int ended = 0;
    for_each_socket(dir.fd, [&](const char* name) {
        char path[sizeof(sockaddr_un::sun_path)];
        const std::size_t name_length = std::strlen(name);
        if (folder_length + 1 + name_length >= sizeof path) return;  // not one ssh could listen on
        std::memcpy(path, folder, folder_length);
        path[folder_length] = '/';
        std::memcpy(path + folder_length + 1, name, name_length + 1);
        if (ask_master_to_exit(path)) ++ended;
    });
    // A new directory stream: entries removed while one is read may be skipped or repeated.
    for_each_socket(dir.fd, [&](const char* name) { ::unlinkat(dir.fd, name, 0); });
    ::rmdir(folder);
    return ended;
}

}  // namespace installer_commons::util::ssh_mux
