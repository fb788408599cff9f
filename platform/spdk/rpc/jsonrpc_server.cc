// JSON-RPC 2.0 server: non-blocking stream sockets polled by one thread.
// Replies may be completed on any thread; they are queued per connection and
// sent by the polling thread.
#include <spdk/jsonrpc.h>
#include <spdk/log.h>
#include <spdk_rt/rpc.h>

#include "rpc_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxConns = 64;
constexpr size_t kMaxValues = 1024;
constexpr size_t kRecvInitial = 32 * 1024;
constexpr size_t kRecvMax = 1024 * 1024;
constexpr size_t kSendMax = 32 * 1024 * 1024;
constexpr size_t kMaxCloseCbs = 16;
// Beyond this many unanswered requests a connection is not read until some are
// answered, so a client that never reads its replies cannot grow our memory without bound.
constexpr size_t kMaxOutstanding = 256;

// A connection holding part of a request that sends nothing more for this long is closed.
std::atomic<uint32_t> g_partial_timeout_ms{60000};

uint64_t now_ms()
{
	return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
					     std::chrono::steady_clock::now().time_since_epoch())
					     .count());
}

} // namespace

struct spdk_jsonrpc_request {
	spdk_jsonrpc_server_conn *conn;
	char *text;                 // the request, decoded in place
	spdk_json_val *values;
	const spdk_json_val *id;    // NULL when absent or null
	bool replying;
	bool discard;               // a result to a notification: never sent
	bool too_big;
	std::vector<uint8_t> out;
	size_t sent;
};

struct spdk_jsonrpc_server_conn {
	spdk_jsonrpc_server *server; // NULL once the server is gone
	int fd;
	bool peer_eof;
	bool close_after_send;
	std::vector<uint8_t> recv;
	size_t recv_len;
	uint64_t last_recv_ms;       // when the peer last sent something
	spdk_jsonrpc_request *sending; // polling thread only
	spdk_rt_jsonrpc_local_cb local_cb; // in-process caller instead of a socket
	void *local_ctx;

	std::mutex lock;
	bool closed;             // guarded by lock
	size_t outstanding;      // requests not yet sent or dropped; guarded by lock
	std::deque<spdk_jsonrpc_request *> queue; // guarded by lock

	struct {
		spdk_jsonrpc_conn_closed_fn cb;
		void *ctx;
	} close_cbs[kMaxCloseCbs];
};

struct spdk_jsonrpc_server {
	int fd;
	spdk_jsonrpc_handle_request_fn handle_request;
	uint64_t work; // events handled, for the poller's busy/idle answer
	bool full_logged; // the connection limit was logged since it was last reached
	bool evict_logged; // likewise, for closing an idle connection to make room
	// Open connections. Only those that can still send requests count towards the limit: one whose peer has
	// finished only waits for its replies.
	std::vector<spdk_jsonrpc_server_conn *> conns;
	// Closed connections whose requests are still being answered.
	std::vector<spdk_jsonrpc_server_conn *> closing;
};

namespace {

void free_request(spdk_jsonrpc_request *req)
{
	free(req->text);
	free(req->values);
	delete req;
}

void destroy_conn(spdk_jsonrpc_server_conn *conn)
{
	for (spdk_jsonrpc_request *r : conn->queue) {
		free_request(r);
	}
	delete conn;
}

// The request is answered: hand it to the sender, or drop it when nobody listens.
void finish_request(spdk_jsonrpc_request *req)
{
	spdk_jsonrpc_server_conn *conn = req->conn;
	if (conn->local_cb != nullptr) {
		conn->local_cb(conn->local_ctx, req->discard ? nullptr : req->out.data(),
			       req->discard ? 0 : req->out.size());
		free_request(req);
		delete conn;
		return;
	}
	bool free_conn = false;
	{
		std::lock_guard<std::mutex> g(conn->lock);
		if (conn->closed || req->discard) {
			conn->outstanding--;
			free_conn = conn->server == nullptr && conn->outstanding == 0;
			free_request(req);
		} else {
			conn->queue.push_back(req);
		}
	}
	if (free_conn) {
		destroy_conn(conn);
	}
}

int append_cb(void *ctx, const void *data, size_t size)
{
	auto *req = static_cast<spdk_jsonrpc_request *>(ctx);
	if (req->out.size() + size > kSendMax) {
		req->too_big = true;
		return -1;
	}
	const auto *d = static_cast<const uint8_t *>(data);
	req->out.insert(req->out.end(), d, d + size);
	return 0;
}

int discard_cb(void *, const void *, size_t) { return 0; }

spdk_json_write_ctx *begin_response(spdk_jsonrpc_request *req, bool with_id)
{
	req->out.clear();
	req->too_big = false;
	spdk_json_write_ctx *w = spdk_json_write_begin(append_cb, req, 0);
	if (w == nullptr) {
		return nullptr;
	}
	spdk_json_write_object_begin(w);
	spdk_json_write_named_string(w, "jsonrpc", "2.0");
	spdk_json_write_name(w, "id");
	if (with_id && req->id != nullptr) {
		spdk_json_write_val(w, req->id);
	} else {
		spdk_json_write_null(w);
	}
	return w;
}

void write_error(spdk_jsonrpc_request *req, int code, const char *msg)
{
	spdk_json_write_ctx *w = begin_response(req, true);
	if (w == nullptr) {
		req->out.clear();
		return;
	}
	spdk_json_write_named_object_begin(w, "error");
	spdk_json_write_named_int32(w, "code", code);
	spdk_json_write_named_string(w, "message", msg);
	spdk_json_write_object_end(w);
	spdk_json_write_object_end(w);
	if (spdk_json_write_end(w) != 0) {
		req->out.clear();
		// The message itself was unwritable: say so without it.
		if (code != SPDK_JSONRPC_ERROR_INTERNAL_ERROR) {
			write_error(req, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "Internal error");
		}
		return;
	}
	req->out.push_back('\n');
}

void send_error(spdk_jsonrpc_request *req, int code, const char *msg)
{
	if (req->replying) {
		SPDK_ERRLOG("second reply to one JSON-RPC request ignored\n");
		return;
	}
	req->replying = true;
	write_error(req, code, msg);
	if (req->out.empty()) {
		req->discard = true;
	}
	finish_request(req);
}

// Closes the socket; the connection record lives until its requests are answered.
void close_conn(spdk_jsonrpc_server_conn *conn)
{
	if (conn->fd < 0) {
		return;
	}
	std::deque<spdk_jsonrpc_request *> dropped;
	{
		std::lock_guard<std::mutex> g(conn->lock);
		conn->closed = true;
		dropped.swap(conn->queue);
		if (conn->sending != nullptr) {
			dropped.push_back(conn->sending);
			conn->sending = nullptr;
		}
		conn->outstanding -= dropped.size();
	}
	for (spdk_jsonrpc_request *r : dropped) {
		free_request(r);
	}
	close(conn->fd);
	conn->fd = -1;
	for (auto &c : conn->close_cbs) {
		if (c.cb != nullptr) {
			auto cb = c.cb;
			c.cb = nullptr;
			cb(conn, c.ctx);
		}
	}
}

bool valid_id(const spdk_json_val *v)
{
	return v->type == SPDK_JSON_VAL_STRING || v->type == SPDK_JSON_VAL_NUMBER ||
	       v->type == SPDK_JSON_VAL_NULL;
}

// Validates the envelope of one parsed request and dispatches it.
void handle_request_envelope(spdk_jsonrpc_server_conn *conn, spdk_jsonrpc_request *req)
{
	const spdk_json_val *v = req->values;
	const spdk_json_val *method = nullptr, *params = nullptr, *id = nullptr, *version = nullptr;
	bool invalid = v[0].type != SPDK_JSON_VAL_OBJECT_BEGIN;
	if (!invalid) {
		uint32_t i = 0;
		while (i < v[0].len) {
			const spdk_json_val *name = &v[i + 1];
			const spdk_json_val *val = &v[i + 2];
			const spdk_json_val **slot = nullptr;
			if (spdk_json_strequal(name, "jsonrpc")) {
				slot = &version;
			} else if (spdk_json_strequal(name, "method")) {
				slot = &method;
			} else if (spdk_json_strequal(name, "params")) {
				slot = &params;
			} else if (spdk_json_strequal(name, "id")) {
				slot = &id;
			}
			if (slot == nullptr || *slot != nullptr) {
				invalid = true;
			} else {
				*slot = val;
			}
			i += 1 + static_cast<uint32_t>(spdk_json_val_len(val));
		}
	}
	if (id != nullptr && valid_id(id) && id->type != SPDK_JSON_VAL_NULL) {
		req->id = id;
	}
	if (id != nullptr && !valid_id(id)) {
		invalid = true;
	}
	if (version != nullptr && !spdk_json_strequal(version, "2.0")) {
		invalid = true;
	}
	if (method == nullptr || method->type != SPDK_JSON_VAL_STRING) {
		invalid = true;
	}
	if (params != nullptr) {
		if (params->type == SPDK_JSON_VAL_NULL) {
			params = nullptr;
		} else if (params->type != SPDK_JSON_VAL_OBJECT_BEGIN &&
			   params->type != SPDK_JSON_VAL_ARRAY_BEGIN) {
			invalid = true;
		}
	}
	if (invalid) {
		send_error(req, SPDK_JSONRPC_ERROR_INVALID_REQUEST, "Invalid request");
		return;
	}
	conn->server->handle_request(req, method, params);
}

// A parse error ends the connection: there is no point to resynchronise at.
void parse_error(spdk_jsonrpc_server_conn *conn)
{
	auto *req = new spdk_jsonrpc_request{};
	req->conn = conn;
	{
		std::lock_guard<std::mutex> g(conn->lock);
		conn->outstanding++;
	}
	conn->close_after_send = true;
	conn->recv_len = 0;
	send_error(req, SPDK_JSONRPC_ERROR_PARSE_ERROR, "Parse error");
}

size_t conn_outstanding(spdk_jsonrpc_server_conn *conn)
{
	std::lock_guard<std::mutex> g(conn->lock);
	return conn->outstanding;
}

// Takes complete requests out of the receive buffer.
void process_input(spdk_jsonrpc_server_conn *conn)
{
	size_t off = 0;
	while (off < conn->recv_len && !conn->close_after_send && conn_outstanding(conn) < kMaxOutstanding) {
		char *start = reinterpret_cast<char *>(conn->recv.data()) + off;
		size_t avail = conn->recv_len - off;
		void *end = nullptr;
		ssize_t n = spdk_json_parse(start, avail, nullptr, 0, &end, 0);
		if (n == SPDK_JSON_PARSE_INCOMPLETE) {
			break;
		}
		if (n < 0 || static_cast<size_t>(n) > kMaxValues) {
			if (n > 0) {
				SPDK_ERRLOG("JSON-RPC request holds %zd values, more than %zu\n", n, kMaxValues);
			}
			parse_error(conn);
			return;
		}
		size_t len = static_cast<size_t>(static_cast<char *>(end) - start);
		auto *req = new spdk_jsonrpc_request{};
		req->conn = conn;
		req->text = static_cast<char *>(malloc(len));
		req->values = static_cast<spdk_json_val *>(calloc(static_cast<size_t>(n), sizeof(spdk_json_val)));
		if (req->text == nullptr || req->values == nullptr) {
			free_request(req);
			SPDK_ERRLOG("out of memory for a JSON-RPC request\n");
			parse_error(conn);
			return;
		}
		memcpy(req->text, start, len);
		spdk_json_parse(req->text, len, req->values, static_cast<size_t>(n), nullptr,
				SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
		off += len;
		{
			std::lock_guard<std::mutex> g(conn->lock);
			conn->outstanding++;
		}
		handle_request_envelope(conn, req);
	}
	if (conn->close_after_send) {
		return;
	}
	if (off > 0) {
		memmove(conn->recv.data(), conn->recv.data() + off, conn->recv_len - off);
		conn->recv_len -= off;
	}
}

// Reads what the peer sent; false when the connection must close now.
bool read_conn(spdk_jsonrpc_server_conn *conn)
{
	// Requests left over when the connection was held back.
	if (conn->recv_len > 0) {
		process_input(conn);
	}
	// Bounded so one busy client cannot starve the others.
	for (int rounds = 0; rounds < 64 && !conn->peer_eof && !conn->close_after_send &&
			     conn_outstanding(conn) < kMaxOutstanding;
	     rounds++) {
		if (conn->recv_len == conn->recv.size()) {
			if (conn->recv.size() >= kRecvMax) {
				SPDK_ERRLOG("JSON-RPC request larger than %zu bytes\n", kRecvMax);
				parse_error(conn);
				return true;
			}
			conn->recv.resize(std::min(conn->recv.size() * 2, kRecvMax));
		}
		ssize_t r = recv(conn->fd, conn->recv.data() + conn->recv_len,
				 conn->recv.size() - conn->recv_len, 0);
		if (r > 0) {
			conn->server->work++;
			conn->last_recv_ms = now_ms();
			conn->recv_len += static_cast<size_t>(r);
			process_input(conn);
			continue;
		}
		if (r == 0) {
			conn->peer_eof = true;
			break;
		}
		if (errno == EINTR) {
			continue;
		}
		if (errno == EAGAIN || errno == EWOULDBLOCK) {
			break;
		}
		return false;
	}
	return true;
}

// Sends queued replies; false when the connection must close now.
bool write_conn(spdk_jsonrpc_server_conn *conn)
{
	for (;;) {
		if (conn->sending == nullptr) {
			std::lock_guard<std::mutex> g(conn->lock);
			if (conn->queue.empty()) {
				return true;
			}
			conn->sending = conn->queue.front();
			conn->queue.pop_front();
		}
		spdk_jsonrpc_request *req = conn->sending;
		while (req->sent < req->out.size()) {
			ssize_t w = send(conn->fd, req->out.data() + req->sent, req->out.size() - req->sent,
					 MSG_NOSIGNAL);
			if (w > 0) {
				conn->server->work++;
				req->sent += static_cast<size_t>(w);
				continue;
			}
			if (w < 0 && errno == EINTR) {
				continue;
			}
			if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
				return true;
			}
			return false;
		}
		{
			std::lock_guard<std::mutex> g(conn->lock);
			conn->sending = nullptr;
			conn->outstanding--;
		}
		free_request(req);
	}
}

bool conn_idle(spdk_jsonrpc_server_conn *conn)
{
	std::lock_guard<std::mutex> g(conn->lock);
	return conn->outstanding == 0;
}

// A partial request that has not grown for the time-out: a client that would hold its slot for ever. With
// nothing outstanding, whatever is buffered is an incomplete request.
bool conn_stalled(spdk_jsonrpc_server_conn *conn, uint64_t now)
{
	// now was taken before this poll's reads, which may have moved last_recv_ms past it.
	return conn->recv_len > 0 && !conn->close_after_send && !conn->peer_eof && now >= conn->last_recv_ms &&
	       now - conn->last_recv_ms >= g_partial_timeout_ms.load(std::memory_order_relaxed) && conn_idle(conn);
}

// Every slot is taken: the newest client is told so and closed instead of waiting unseen in the backlog.
void refuse_conn(spdk_jsonrpc_server *server, int fd)
{
	if (!server->full_logged) {
		SPDK_ERRLOG("JSON-RPC server has %zu connections, the most it serves; closing new connections "
			    "until one ends\n", kMaxConns);
		server->full_logged = true;
	}
	static const char reply[] = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32603,"
				    "\"message\":\"Too many connections\"}}\n";
	(void)!send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
	close(fd);
}

size_t talking_conns(const spdk_jsonrpc_server *server)
{
	return static_cast<size_t>(std::count_if(server->conns.begin(), server->conns.end(),
						 [](const spdk_jsonrpc_server_conn *c) {
							 return !c->peer_eof && !c->close_after_send;
						 }));
}

// Every slot is taken: the connection that has waited longest with nothing to answer makes room, so clients
// that only hold connections open (with or without part of a request) cannot lock a newcomer out. False when
// every connection still has requests being answered.
bool evict_idle_conn(spdk_jsonrpc_server *server)
{
	auto oldest = server->conns.end();
	for (auto it = server->conns.begin(); it != server->conns.end(); ++it) {
		spdk_jsonrpc_server_conn *c = *it;
		if (c->peer_eof || c->close_after_send || c->sending != nullptr || !conn_idle(c)) {
			continue;
		}
		if (oldest == server->conns.end() || c->last_recv_ms < (*oldest)->last_recv_ms) {
			oldest = it;
		}
	}
	if (oldest == server->conns.end()) {
		return false;
	}
	if (!server->evict_logged) {
		SPDK_ERRLOG("JSON-RPC server has %zu connections, the most it serves; closing the one idle longest "
			    "for each new connection\n", kMaxConns);
		server->evict_logged = true;
	}
	spdk_jsonrpc_server_conn *c = *oldest;
	server->conns.erase(oldest);
	close_conn(c);
	destroy_conn(c);
	return true;
}

// Reads and writes every open connection, closes those that are done; a closed one whose requests are still
// being answered waits on the closing list.
void service_conns(spdk_jsonrpc_server *server)
{
	uint64_t now = now_ms();
	auto done = [server, now](spdk_jsonrpc_server_conn *conn) {
		bool ok = read_conn(conn) && write_conn(conn);
		bool finished = conn->close_after_send || conn->peer_eof;
		if (ok && conn_stalled(conn, now)) {
			SPDK_ERRLOG("JSON-RPC connection sent part of a request and nothing more for %u ms; "
				    "closing it\n", g_partial_timeout_ms.load(std::memory_order_relaxed));
			ok = false;
		}
		if (!ok || (finished && conn_idle(conn))) {
			close_conn(conn);
		}
		if (conn->fd >= 0) {
			return false;
		}
		if (conn_idle(conn)) {
			destroy_conn(conn);
		} else {
			server->closing.push_back(conn);
		}
		return true;
	};
	server->conns.erase(std::remove_if(server->conns.begin(), server->conns.end(), done), server->conns.end());
	auto answered = [](spdk_jsonrpc_server_conn *c) {
		if (!conn_idle(c)) {
			return false;
		}
		destroy_conn(c);
		return true;
	};
	server->closing.erase(std::remove_if(server->closing.begin(), server->closing.end(), answered),
			      server->closing.end());
}

} // namespace

extern "C" {

struct spdk_jsonrpc_server *spdk_jsonrpc_server_listen(int domain, int protocol,
		struct sockaddr *listen_addr, socklen_t addrlen, spdk_jsonrpc_handle_request_fn handle_request)
{
	return spdk_rt_jsonrpc_server_listen_mode(domain, protocol, listen_addr, addrlen, handle_request, 0);
}

} // extern "C"

spdk_jsonrpc_server *spdk_rt_jsonrpc_server_listen_mode(int domain, int protocol, sockaddr *listen_addr,
		socklen_t addrlen, spdk_jsonrpc_handle_request_fn handle_request, unsigned mode)
{
	if (listen_addr == nullptr || handle_request == nullptr) {
		return nullptr;
	}
	int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
	if (fd < 0) {
		SPDK_ERRLOG("socket() failed: %s\n", strerror(errno));
		return nullptr;
	}
	if (domain != AF_UNIX) {
		int one = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	}
	if (bind(fd, listen_addr, addrlen) != 0) {
		SPDK_ERRLOG("could not bind JSON-RPC server: %s\n", strerror(errno));
		close(fd);
		return nullptr;
	}
	// Connections are refused until listen(), so the mode is in force before anyone gets in.
	if (domain == AF_UNIX && mode != 0 &&
	    chmod(reinterpret_cast<sockaddr_un *>(listen_addr)->sun_path, mode) != 0) {
		SPDK_ERRLOG("chmod of the JSON-RPC socket failed: %s\n", strerror(errno));
		close(fd);
		return nullptr;
	}
	if (listen(fd, 512) != 0) {
		SPDK_ERRLOG("listen() failed: %s\n", strerror(errno));
		close(fd);
		return nullptr;
	}
	auto *server = new spdk_jsonrpc_server{};
	server->fd = fd;
	server->handle_request = handle_request;
	return server;
}

extern "C" {

int spdk_jsonrpc_server_poll(struct spdk_jsonrpc_server *server)
{
	if (server == nullptr) {
		return -EINVAL;
	}
	// Existing connections first: those that ended make room for the new ones.
	service_conns(server);
	bool serviced = false;
	for (;;) {
		int fd = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (fd < 0) {
			break;
		}
		server->work++;
		// Connections accepted a moment ago may already have said all they will.
		if (talking_conns(server) >= kMaxConns && !serviced) {
			service_conns(server);
			serviced = true;
		}
		if (talking_conns(server) >= kMaxConns && !evict_idle_conn(server)) {
			refuse_conn(server, fd);
			continue;
		}
		auto *conn = new spdk_jsonrpc_server_conn{};
		conn->server = server;
		conn->fd = fd;
		conn->last_recv_ms = now_ms();
		conn->recv.resize(kRecvInitial);
		server->conns.push_back(conn);
	}
	if (talking_conns(server) < kMaxConns) {
		server->full_logged = false;
		server->evict_logged = false;
	}
	return 0;
}

} // extern "C"

extern "C" void spdk_rt_jsonrpc_set_partial_request_timeout(uint32_t ms)
{
	g_partial_timeout_ms.store(ms);
}

uint64_t spdk_rt_jsonrpc_server_work(const spdk_jsonrpc_server *server)
{
	return server != nullptr ? server->work : 0;
}

int spdk_rt_jsonrpc_call_local(const char *method, const spdk_json_val *params,
			       spdk_jsonrpc_handle_request_fn handle_request, spdk_rt_jsonrpc_local_cb cb,
			       void *ctx)
{
	// Builds a request text and runs it through the same envelope path as a socket request.
	std::vector<uint8_t> text;
	auto append = [](void *c, const void *data, size_t size) {
		auto *t = static_cast<std::vector<uint8_t> *>(c);
		const auto *d = static_cast<const uint8_t *>(data);
		t->insert(t->end(), d, d + size);
		return 0;
	};
	spdk_json_write_ctx *w = spdk_json_write_begin(append, &text, 0);
	if (w == nullptr) {
		return -ENOMEM;
	}
	spdk_json_write_object_begin(w);
	spdk_json_write_named_string(w, "jsonrpc", "2.0");
	spdk_json_write_named_string(w, "method", method);
	spdk_json_write_named_uint32(w, "id", 1);
	if (params != nullptr) {
		spdk_json_write_name(w, "params");
		spdk_json_write_val(w, params);
	}
	spdk_json_write_object_end(w);
	if (spdk_json_write_end(w) != 0) {
		return -EINVAL;
	}
	ssize_t n = spdk_json_parse(text.data(), text.size(), nullptr, 0, nullptr, 0);
	if (n <= 0) {
		return -EINVAL;
	}
	static spdk_jsonrpc_server local_server;
	local_server.handle_request = handle_request;
	auto *conn = new spdk_jsonrpc_server_conn{};
	conn->server = &local_server;
	conn->fd = -1;
	conn->local_cb = cb;
	conn->local_ctx = ctx;
	auto *req = new spdk_jsonrpc_request{};
	req->conn = conn;
	req->text = static_cast<char *>(malloc(text.size()));
	req->values = static_cast<spdk_json_val *>(calloc(static_cast<size_t>(n), sizeof(spdk_json_val)));
	if (req->text == nullptr || req->values == nullptr) {
		free_request(req);
		delete conn;
		return -ENOMEM;
	}
	memcpy(req->text, text.data(), text.size());
	spdk_json_parse(req->text, text.size(), req->values, static_cast<size_t>(n), nullptr,
			SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
	conn->outstanding = 1;
	handle_request_envelope(conn, req);
	return 0;
}

extern "C" {

void spdk_jsonrpc_server_shutdown(struct spdk_jsonrpc_server *server)
{
	if (server == nullptr) {
		return;
	}
	close(server->fd);
	auto release = [](spdk_jsonrpc_server_conn *conn) {
		close_conn(conn);
		bool free_now;
		{
			std::lock_guard<std::mutex> g(conn->lock);
			conn->server = nullptr;
			free_now = conn->outstanding == 0;
		}
		if (free_now) {
			destroy_conn(conn);
		}
	};
	for (spdk_jsonrpc_server_conn *conn : server->closing) {
		release(conn);
	}
	for (spdk_jsonrpc_server_conn *conn : server->conns) {
		release(conn);
	}
	delete server;
}

struct spdk_jsonrpc_server_conn *spdk_jsonrpc_get_conn(struct spdk_jsonrpc_request *request)
{
	return request != nullptr ? request->conn : nullptr;
}

int spdk_jsonrpc_conn_add_close_cb(struct spdk_jsonrpc_server_conn *conn,
				   spdk_jsonrpc_conn_closed_fn cb, void *ctx)
{
	if (conn == nullptr || cb == nullptr) {
		return -EINVAL;
	}
	if (conn->fd < 0) {
		return -ENOTCONN;
	}
	for (auto &c : conn->close_cbs) {
		if (c.cb == cb && c.ctx == ctx) {
			return -EEXIST;
		}
	}
	for (auto &c : conn->close_cbs) {
		if (c.cb == nullptr) {
			c.cb = cb;
			c.ctx = ctx;
			return 0;
		}
	}
	return -ENOSPC;
}

int spdk_jsonrpc_conn_del_close_cb(struct spdk_jsonrpc_server_conn *conn,
				   spdk_jsonrpc_conn_closed_fn cb, void *ctx)
{
	if (conn == nullptr || cb == nullptr) {
		return -EINVAL;
	}
	if (conn->fd < 0) {
		return -ENOTCONN;
	}
	for (auto &c : conn->close_cbs) {
		if (c.cb == cb && c.ctx == ctx) {
			c.cb = nullptr;
			c.ctx = nullptr;
			return 0;
		}
	}
	return -ENOENT;
}

struct spdk_json_write_ctx *spdk_jsonrpc_begin_result(struct spdk_jsonrpc_request *request)
{
	if (request->replying) {
		SPDK_ERRLOG("second reply to one JSON-RPC request\n");
	}
	request->replying = true;
	if (request->id == nullptr) {
		// Notifications get no result; the handler still writes into something.
		request->discard = true;
		return spdk_json_write_begin(discard_cb, nullptr, 0);
	}
	spdk_json_write_ctx *w = begin_response(request, true);
	if (w != nullptr) {
		spdk_json_write_name(w, "result");
	}
	return w;
}

void spdk_jsonrpc_end_result(struct spdk_jsonrpc_request *request, struct spdk_json_write_ctx *w)
{
	if (request->discard) {
		spdk_json_write_end(w);
		finish_request(request);
		return;
	}
	int rc = -1;
	if (w != nullptr) {
		spdk_json_write_object_end(w);
		rc = spdk_json_write_end(w);
	}
	if (rc != 0) {
		SPDK_ERRLOG("JSON-RPC reply could not be written%s; sending an internal error\n",
			    request->too_big ? " (too large)" : "");
		write_error(request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "Internal error");
	} else {
		request->out.push_back('\n');
	}
	if (request->out.empty()) {
		request->discard = true;
	}
	finish_request(request);
}

void spdk_jsonrpc_send_bool_response(struct spdk_jsonrpc_request *request, bool value)
{
	spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
	spdk_json_write_bool(w, value);
	spdk_jsonrpc_end_result(request, w);
}

void spdk_jsonrpc_send_error_response(struct spdk_jsonrpc_request *request, int error_code,
				      const char *msg)
{
	send_error(request, error_code, msg != nullptr ? msg : "");
}

void spdk_jsonrpc_send_error_response_fmt(struct spdk_jsonrpc_request *request, int error_code,
		const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char *msg = nullptr;
	int rc = vasprintf(&msg, fmt, args);
	va_end(args);
	if (rc < 0) {
		send_error(request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "Internal error");
		return;
	}
	send_error(request, error_code, msg);
	free(msg);
}

} // extern "C"
