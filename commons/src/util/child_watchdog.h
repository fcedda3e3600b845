#pragma once
// What the installer leaves running or lying around must not outlive it, however it ends (the
// window closed, SIGTERM, SIGINT, SIGKILL). A small watchdog program (commons/watchdog), started
// with exec from the copy compiled into this library and connected by a socket that only this
// process holds, learns about every child program's process group and every folder that holds
// a live socket; when the socket closes (this process has ended in whatever way) it asks each
// group still listed to stop with its stop signal, kills what is left once the group's grace
// period has passed, and removes the listed files and their folders.
//
// A watchdog that ends while the process runs (killed by someone, the OOM killer) is noticed at
// once: a thread of this library waits for its socket's hang-up, and a message that meets a
// closed socket says the same. Whatever finds the loss, the end is logged and a keeper thread of
// this library starts a new watchdog and hands it the whole account: every listed group with its
// stop signal and grace (a group already asked to stop keeps its deadline), every listed file and
// control folder. A killed watchdog cannot hand on its account: between its death and its
// replacement's confirmation, and during a back-off (below), no watchdog holds it, and an
// installer killed then leaves its children running.
//
// A watchdog that may still run (its socket's send buffer stays full for 2 s, as a stopped one's
// does, it has not answered its hand-over in 2 s, or its socket fails otherwise) is counted as
// lost too. A lost watchdog is ended (SIGKILL, so that it never takes the installer for gone and
// stops its run) only once a newer one has confirmed that it holds the whole account: until then
// it stays connected, is told of every change to the account as the current one is (each
// watchdog has its own queue), and an installer that ends meanwhile leaves its children to it.
// One that cannot take the letting go of a group or a file at once (a full send buffer, a failed
// send) is ended then, before the child is reaped: no watchdog ever acts on a group the installer
// no longer lists, whose id another process may have by then. One that answers its hand-over late
// holds the account with that answer while no newer one does (the newer one is ended then), and
// its stall is no setback of the back-off.
//
// Messages never wait: a full send buffer or this process's own lack of memory (ENOBUFS, ENOMEM)
// keeps the connection, and what was not sent is sent again soon, in order; no child start waits
// for a replacement. Only a letting go of a group or a file waits for its message to be taken,
// and a lack of memory holds it up 5 s at most, after which that watchdog is ended. One that keeps ending or stalling soon after its start is started again
// after a wait that grows (1 s, doubled up to a minute), at that time and whether or not anything
// is asked of it, and the log says once that child programs are not watched meanwhile. A start
// waits 10 s at most, its spawn and the new watchdog's answer together.
//
// The program runs from a sealed memory file (memfd_create with MFD_EXEC where the kernel knows
// it); where the kernel executes no memory file (vm.memfd_noexec), from an owner-only file that
// never has a name (O_TMPFILE; on a file system without such files, a file in an owner-only
// folder, removed with its folder as soon as it is open): of the temporary folder, or where that
// is mounted noexec, of the runtime folder ($XDG_RUNTIME_DIR) or the home folder
// (util/child_watchdog_image.h). Where none of them runs it, one warning names each place's
// cause, and no start is tried again.
//
// The watchdog shares no memory with the installer: it is exec'd (no copy of the installer's
// pages exists in it at any moment) with nothing but its end of the socket open and an empty
// environment. A program should still start it before it reads any secret (watchdog_pid() at
// the top of main), so that nothing it started before then ever saw one.
//
// The watchdog does not follow the thread that started a child: a child started from a pool or
// short-lived thread lives as long as the process does, not as long as that thread.
#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace installer_commons::util::child_watchdog {

// Lists a child's process group. Call it right after the child has started, and unwatch_group()
// before the child is reaped (while its id cannot be reused): it returns once every watchdog that
// may act has taken the un-listing (the current one's full send buffer holds it up until the
// message goes out, or until that watchdog is counted as lost and ended; this process's lack of
// memory for the send, 5 s at most: that watchdog is ended then, with a warning, and replaced),
// so no watchdog signals an id given out again. A group that the watchdog's table has no
// room for is not listed, and a warning says so.
void watch_group(pid_t group, int stop_signal, std::chrono::milliseconds grace);
void unwatch_group(pid_t group);

// Asks a child's process group to stop now with `stop_signal`, and has it killed once `grace`
// (counted from now) has passed if the installer ends before the group does: the watchdog sends
// the signal itself, so a group is asked once whatever happens next (a second SIGINT makes
// terraform leave at once without writing its state). The stop is owed until the watchdog
// answers the echo sent behind it; should that watchdog end (or be ended) first, the signal is
// sent here then, once its socket has been read to its end (an answer that came before its end
// confirms the stop, however the end was found). What remains: a watchdog that ends in the moment
// between its signal and its answer has the group signalled twice, and so may one that no thread
// of this process could be had to watch (its answers are never read). A group that is not
// listed, or whose stop no watchdog takes at once, is signalled here.
void stop_group(pid_t group, int stop_signal, std::chrono::milliseconds grace);

// Lists a file (a socket) whose folder holds nothing else: both are removed when the process
// ends. A path longer than the watchdog's message takes is not listed (the start-up sweep of
// the owner finds it instead), nor one the watchdog's table has no room for.
void remove_with_folder_at_exit(const std::filesystem::path& file);
// Lists a file alone (its folder stays): it is removed when the process ends, once every listed
// group has ended (after its grace, or killed), since a child may read or write it until then.
// keep_at_exit() with the file un-lists it, and returns once every watchdog that may act has taken
// that (as unwatch_group() does).
void remove_file_at_exit(const std::filesystem::path& file);
// Lists a folder of OpenSSH control sockets: when the process ends, every connection master in it
// is asked to exit (util/ssh_mux; a master lives in a session of its own, which no group signal
// reaches), and the folder is removed. keep_at_exit() with the folder un-lists it.
void end_ssh_masters_at_exit(const std::filesystem::path& folder);
void keep_at_exit(const std::filesystem::path& file);

// The watchdog's process id, starting it when it is not running yet; 0 when it could not be
// started (a warning says so, and the next child or listed file tries again, or the keeper at the
// back-off's time when starts keep failing), or while a lost one is being replaced (which this
// call does not wait for).
pid_t watchdog_pid();

}  // namespace installer_commons::util::child_watchdog
