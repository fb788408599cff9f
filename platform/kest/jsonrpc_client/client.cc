// Simulated JSON-RPC client library: JSON-RPC 2.0 texts over a Unix or TCP stream socket. The request is held
// at send and transmitted only when the caller waits, so a request answered on the adapter never leaves it.
#include <kest_json_rpc_client.h>

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kest/jsonrpc_client/rpc_sim.h"

namespace {

// A client goes through open, send_req, wait_for_response, get_response and close. The wait does
// the socket work: it discards stale input, transmits send_buf, then polls and appends to rx until
// value_scan finds the end of one JSON value. The reply is parked in conn->last, from where
// get_response hands it over once. Three fault knobs, shared by the whole process, make chosen
// calls fail. Their counters are atomic, but a client has no lock, so one thread at a time must
// use it.
constexpr size_t kMaxReply = 16u << 20;
constexpr double kDefaultTimeoutS = 30.0;

// k_count sizes the name table and the counter array, so a new knob goes before it, with its name
// at the same index in knob_names.
enum knob { k_break, k_reopen_fail, k_no_answer, k_count };
const char *const knob_names[k_count] = {"rpc_break", "rpc_reopen_fail", "rpc_no_answer"};

// armed is the number of the call that is to fail, 0 meaning off; calls counts those seen so far.
// rpc_reopen_fail uses armed as a plain switch and counts in g_opens.
struct knob_state {
    std::atomic<uint64_t> armed{0};
    std::atomic<uint64_t> calls{0};
};

knob_state *knobs()
{
    static knob_state *k = [] {
        auto *arr = new knob_state[k_count];
        const char *spec = getenv("KEST_SIM_FAULTS");
        std::string s = spec ? spec : "";
        size_t pos = 0;
        while (pos < s.size()) {
            size_t end = s.find(',', pos);
            std::string item = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            size_t colon = item.find(':');
            // Knobs of the other adapter libraries are theirs to parse.
            for (int i = 0; colon != std::string::npos && i < k_count; i++) {
                // The whole text before the colon must equal the knob name, so a prefix such as
                // "rpc" matches nothing.
                if (item.compare(0, colon, knob_names[i]) != 0)
                    continue;
                char *e = nullptr;
                // Base 0 also accepts 0x and octal numbers. Parsing must reach the end of the
                // item: "2" is stored, "2x" is reported and leaves the knob alone.
                uint64_t v = strtoull(item.c_str() + colon + 1, &e, 0);
                if (e && !*e)
                    arr[i].armed.store(v);
                else
                    fprintf(stderr, "kest-json-rpc-client: KEST_SIM_FAULTS: ignoring \"%s\"\n", item.c_str());
            }
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        return arr;
    }();
    return k;
}

// The Nth call of an armed knob hits.
bool hit(knob k)
{
    // The counter advances even while the knob is off. With armed = 3 the third call returns true
    // and the fourth false again, so a fault fires once.
    knob_state &s = knobs()[k];
    uint64_t n = s.armed.load(std::memory_order_relaxed);
    uint64_t c = s.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    return n && c == n;
}

// The environment is read again for each request. Fractions work: "0.5" gives the caller 500 ms.
// Unset, unparsable, zero or negative values fall back to the default.
double timeout_s()
{
    const char *t = getenv("KEST_SIM_RPC_TIMEOUT");
    char *e = nullptr;
    double v = t ? strtod(t, &e) : 0;
    return t && e != t && v > 0 ? v : kDefaultTimeoutS;
}

// Monotonic, so setting the wall clock neither shortens nor stretches a deadline.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int connect_unix(const char *path)
{
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >=; the strcpy below relies on this
    // check.
    if (strlen(path) >= sizeof(sa.sun_path))
        return -1;
    strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_tcp(const std::string &addr)
{
    // Splitting at the last colon keeps an IPv6 literal whole: "[::1]:5000" gives port "5000" and
    // host "[::1]", which becomes "::1" once the brackets are off.
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size())
        return -1;
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0)
        return -1;
    int fd = -1;
    // Tries the resolved addresses in order and stops at the first that connects.
    for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

// Where one JSON object or array ends in a stream: strings, escapes and nesting, nothing more. The server's
// parser judges the rest.
struct value_scan {
    size_t pos = 0;   // next byte to look at
    size_t start = 0; // first byte of the value
    int depth = 0;
    bool started = false, in_string = false, escape = false;

    // 1 complete (the value is [start, pos)), 0 more needed, -1 not an object or array.
    int feed(const std::string &b)
    {
        // Resumes at pos, so the buffer may only grow between calls. For the text {"a":"}"} the
        // brace inside the string is ignored and the last one brings depth to 0, leaving start = 0
        // and pos = 9.
        for (; pos < b.size(); pos++) {
            char c = b[pos];
            if (!started) {
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                    continue;
                if (c != '{' && c != '[')
                    return -1;
                started = true;
                start = pos;
                depth = 1;
                continue;
            }
            if (in_string) {
                // The character after a backslash is consumed unseen, so an escaped quote does not
                // end the string and an escaped backslash does not escape what follows.
                if (escape)
                    escape = false;
                else if (c == '\\')
                    escape = true;
                else if (c == '"')
                    in_string = false;
                continue;
            }
            if (c == '"')
                in_string = true;
            else if (c == '{' || c == '[')
                depth++;
            else if ((c == '}' || c == ']') && --depth == 0) {
                // Returning skips the loop's own increment, so pos is moved past the closing
                // bracket here.
                pos++;
                return 1;
            }
        }
        return 0;
    }
};

} // namespace

// rx collects bytes for the current request. last owns a complete reply until get_response takes
// it or the next wait drops it.
struct kest_json_rpc_client_conn {
    int fd = -1;
    std::string rx;
    kest_json_rpc_response *last = nullptr;
};

namespace {

std::atomic<uint64_t> g_opens{0};

void drop_last(kest_json_rpc_client_conn *c)
{
    kest_json_rpc_put_response(c->last);
    c->last = nullptr;
}

// Empties the receive queue without blocking. It also notices a peer that has already closed, so a
// dead connection gives -EPIPE before any of the new request is sent.
int drain(int fd)
{
    char junk[4096];
    for (;;) {
        ssize_t n = recv(fd, junk, sizeof(junk), MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n == 0)
            return -EPIPE;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return errno == ECONNRESET || errno == ENOTCONN ? -EPIPE : -errno;
    }
}

// send may take only part of the data, so the loop goes on until nothing is left. MSG_NOSIGNAL
// makes a lost peer an EPIPE error instead of a SIGPIPE that could end the process.
int transmit(int fd, const char *p, size_t len)
{
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                return -EPIPE;
            return -errno;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

extern "C" {

kest_json_rpc_client *kest_json_rpc_client_open(const char *server)
{
    if (!server || !*server)
        return nullptr;
    // Opens are counted only while the knob is armed: the first reads 0 and goes on, the next
    // reads 1 and fails. A first open that then cannot connect has still used its turn.
    if (knobs()[k_reopen_fail].armed.load() && g_opens.fetch_add(1) > 0)
        return nullptr;
    std::string addr = server;
    if (addr.rfind("unix:", 0) == 0)
        addr = addr.substr(5);
    int fd = addr[0] == '/' ? connect_unix(addr.c_str()) : connect_tcp(addr);
    if (fd < 0)
        return nullptr;
    // The public struct comes from calloc, which leaves send_buf null, while conn holds a
    // std::string and needs new. Close must match them with free and delete.
    auto *c = static_cast<kest_json_rpc_client *>(calloc(1, sizeof(kest_json_rpc_client)));
    auto *conn = new (std::nothrow) kest_json_rpc_client_conn;
    if (!c || !conn) {
        free(c);
        delete conn;
        close(fd);
        return nullptr;
    }
    conn->fd = fd;
    c->conn = conn;
    return c;
}

void kest_json_rpc_client_close(kest_json_rpc_client *client)
{
    if (!client)
        return;
    kest_json_rpc_client_reset_send_buf(client);
    drop_last(client->conn);
    if (client->conn->fd >= 0)
        close(client->conn->fd);
    delete client->conn;
    free(client);
}

int kest_json_rpc_client_send_req(kest_json_rpc_client *client, const void *req, size_t len)
{
    if (!client || !req || !len)
        return -EINVAL;
    // The copy is made before the old buffer is freed, so on -ENOMEM the earlier request stays in
    // place. The added NUL is not counted in send_len.
    char *b = static_cast<char *>(malloc(len + 1));
    if (!b)
        return -ENOMEM;
    memcpy(b, req, len);
    b[len] = '\0';
    free(client->send_buf);
    client->send_buf = b;
    client->send_len = len;
    return 0;
}

void kest_json_rpc_client_reset_send_buf(kest_json_rpc_client *client)
{
    if (!client)
        return;
    free(client->send_buf);
    client->send_buf = nullptr;
    client->send_len = 0;
}

int kest_json_rpc_wait_for_response(kest_json_rpc_client *client)
{
    // send_buf is kept whatever the outcome, so a second wait sends the same request again unless
    // it was replaced or reset.
    if (!client || !client->send_buf)
        return -EINVAL;
    kest_json_rpc_client_conn *c = client->conn;
    drop_last(c);
    // Bytes that came before this request was sent (a late reply to an earlier one) cannot answer it.
    c->rx.clear();
    if (int rc = drain(c->fd))
        return rc;
    // Shutting down after the drain lets the failure surface in transmit as -EPIPE.
    if (hit(k_break))
        shutdown(c->fd, SHUT_RDWR);
    // The request is still transmitted, so the server may carry it out; only its reply is ignored.
    // A late reply is discarded by the next wait.
    bool silent = hit(k_no_answer);
    if (int rc = transmit(c->fd, client->send_buf, client->send_len))
        return rc;
    int64_t deadline = now_ms() + static_cast<int64_t>(timeout_s() * 1000);
    if (silent) {
        for (int64_t left; (left = deadline - now_ms()) > 0;) {
            struct timespec ts = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
            nanosleep(&ts, nullptr);
        }
        return -ETIMEDOUT;
    }
    value_scan scan;
    char chunk[65536];
    for (;;) {
        int r = scan.feed(c->rx);
        if (r < 0)
            return -EPROTO;
        if (r > 0)
            break;
        // Tested only while the value is incomplete, so a reply that ends within the last chunk
        // may exceed the limit by up to 65536 bytes.
        if (c->rx.size() > kMaxReply)
            return -EMSGSIZE;
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return -ETIMEDOUT;
        // Polls for the time left only, so a server that trickles bytes cannot push the deadline
        // back.
        pollfd p = {c->fd, POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0)
            return -errno;
        if (pr == 0)
            return -ETIMEDOUT;
        ssize_t n = recv(c->fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)))
            return -EPIPE;
        if (n < 0)
            return -errno;
        c->rx.append(chunk, static_cast<size_t>(n));
    }
    size_t len = scan.pos - scan.start;
    auto *resp = static_cast<kest_json_rpc_response *>(malloc(sizeof(kest_json_rpc_response)));
    char *buf = static_cast<char *>(malloc(len + 1));
    if (!resp || !buf) {
        free(resp);
        free(buf);
        return -ENOMEM;
    }
    memcpy(buf, c->rx.data() + scan.start, len);
    buf[len] = '\0';
    resp->buf = buf;
    resp->len = len;
    c->last = resp;
    c->rx.erase(0, scan.pos);
    return 0;
}

kest_json_rpc_response *kest_json_rpc_get_response(kest_json_rpc_client *client)
{
    if (!client)
        return nullptr;
    // Ownership moves to the caller, who releases the reply with put_response. Another call
    // returns null until a further wait succeeds.
    kest_json_rpc_response *r = client->conn->last;
    client->conn->last = nullptr;
    return r;
}

void kest_json_rpc_put_response(kest_json_rpc_response *resp)
{
    if (!resp)
        return;
    free(resp->buf);
    free(resp);
}

} // extern "C"

namespace kestsim_rpc {

int set_fault(std::string_view name, uint64_t value)
{
    for (int i = 0; i < k_count; i++)
        if (name == knob_names[i]) {
            // Clearing calls first makes the count start afresh: after setting rpc_break to 1, the
            // next transmission is the one that fails.
            knobs()[i].calls.store(0);
            knobs()[i].armed.store(value);
            if (i == k_reopen_fail)
                g_opens.store(0);
            return 0;
        }
    return -EINVAL;
}

void clear_faults()
{
    for (int i = 0; i < k_count; i++) {
        knobs()[i].armed.store(0);
        knobs()[i].calls.store(0);
    }
    g_opens.store(0);
}

} // namespace kestsim_rpc
