// One JSON-RPC request to an SPDK application's Unix socket on its own connection.
#pragma once
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace rpctest {

// The reply line, or "" when the socket cannot be reached.
inline std::string rpc(const std::string &sock, const std::string &method, const std::string &params = "")
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return "";
    }
    std::string req = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\"" +
                      (params.empty() ? "" : ",\"params\":" + params) + "}";
    (void)!write(fd, req.data(), req.size());
    std::string out;
    char buf[65536];
    while (out.find('\n') == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

} // namespace rpctest
