// Device nodes, FIFOs and sockets that tests make in their own scratch
// folders (never in /dev), and what a test sees of them afterwards.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace wd::scratch {

// A device major no driver has taken (one of those kept for local use), so
// that a node of it opens nothing even if a fault wrote to it; -1 if none.
inline int unused_major(bool block) {
    std::ifstream devices("/proc/devices");
    std::set<int> taken;
    std::string line;
    bool in_block = false;
    while (std::getline(devices, line)) {
        if (line.rfind("Block devices", 0) == 0) in_block = true;
        std::istringstream fields(line);
        int major = 0;
        if (in_block == block && fields >> major) taken.insert(major);
    }
    for (int m : {60, 61, 62, 63, 120, 121, 122, 123, 124, 125, 126, 127})
        if (!taken.count(m)) return m;
    return -1;
}

// A Unix socket bound at p (and closed: the name stays).
inline bool make_socket(const std::filesystem::path& p) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (s >= 0) ::close(s);
    return ok;
}

// What is at a name, to see that it was left alone.
struct Node {
    mode_t type = 0;
    dev_t rdev = 0;
    ino_t ino = 0;
    bool operator==(const Node& o) const { return type == o.type && rdev == o.rdev && ino == o.ino; }
};

inline Node node_at(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {st.st_mode & S_IFMT, st.st_rdev, st.st_ino};
}

}  // namespace wd::scratch
