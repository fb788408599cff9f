// Method registry, state gate and the application's Unix-socket listener.
#include <spdk/log.h>
#include <spdk/rpc.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdk_rt/rpc.h>

#include "rpc_internal.h"

namespace {

// A method or an alias, kept in one list so both share one name space. An alias record holds no
// handler and a zero mask; lookup() follows alias_of and takes both from the target, so neither
// field may be used directly when alias_of is set.
struct Method {
	std::string name;
	spdk_rpc_method_handler func;
	uint32_t state_mask;
	std::string alias_of; // non-empty for a deprecated alias
	// Set under the registry lock by the first lookup of an alias, so alias_warn comes back true
	// once per alias.
	bool warned;
};

// Built on first use: registrations run from static constructors in any order.
struct Registry {
	std::mutex lock;
	std::vector<Method> methods;
	// Sticky: no code clears it. One bad registration makes spdk_rpc_listen refuse to start,
	// because static constructors have no caller to return an error to.
	bool failed = false;
};

Registry &registry()
{
	static Registry *r = new Registry; // never destroyed: constructors and exit may race
	return *r;
}

std::atomic<uint32_t> g_state{SPDK_RPC_STARTUP};
std::atomic<unsigned> g_socket_mode{0600};

struct Listener {
	spdk_jsonrpc_server *server = nullptr;
	std::string path;
	std::string lock_path;
	int lock_fd = -1;
};
Listener g_listener;

// Linear search by exact name. The caller holds r.lock, and the pointer is good only while it
// stays held, since a later push_back can move the vector's elements.
Method *find_locked(Registry &r, const char *name)
{
	for (Method &m : r.methods) {
		if (m.name == name) {
			return &m;
		}
	}
	return nullptr;
}

// Resolves an alias to its method; copies out what the caller needs.
bool lookup(const std::string &name, spdk_rpc_method_handler *func, uint32_t *mask, bool *alias_warn,
	    std::string *target)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	Method *m = find_locked(r, name.c_str());
	if (m == nullptr) {
		return false;
	}
	*alias_warn = false;
	if (!m->alias_of.empty()) {
		if (!m->warned) {
			m->warned = true;
			*alias_warn = true;
		}
		*target = m->alias_of;
		// One hop is enough: spdk_rpc_register_alias_deprecated refuses an alias whose target is
		// itself an alias.
		m = find_locked(r, m->alias_of.c_str());
		if (m == nullptr) {
			return false;
		}
	}
	*func = m->func;
	*mask = m->state_mask;
	return true;
}

} // namespace

void spdk_rt_rpc_dispatch(spdk_jsonrpc_request *request, const spdk_json_val *method,
			  const spdk_json_val *params)
{
	// A JSON string value is a start and a length without a terminator, so the name is built from
	// both.
	std::string name(static_cast<const char *>(method->start), method->len);
	spdk_rpc_method_handler func = nullptr;
	uint32_t mask = 0;
	bool warn = false;
	std::string target;
	// The registry compares C strings, so a name with an embedded NUL would be cut short and could
	// match: "abc\0x" would find "abc". Such names are answered as not found.
	if (memchr(name.data(), '\0', name.size()) != nullptr ||
	    !lookup(name, &func, &mask, &warn, &target)) {
		spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_METHOD_NOT_FOUND,
						 "Method not found");
		return;
	}
	if (warn) {
		SPDK_WARNLOG("RPC method %s is deprecated.  Use %s instead.\n", name.c_str(), target.c_str());
	}
	uint32_t state = g_state.load();
	// The mask must contain the current state's bit. With start-up as 1 and runtime as 2, a
	// start-up-only method in the runtime state gives 1 & 2 = 0 and is refused, while a mask of 3
	// gives 2 and passes.
	if ((mask & state) != state) {
		if (state == SPDK_RPC_STARTUP) {
			spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_STATE,
				"Method may only be called after framework is initialized using "
				"framework_start_init RPC.");
		} else {
			spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_STATE,
				"Method may only be called before framework is initialized. Use "
				"--wait-for-rpc command line parameter and then issue this RPC before "
				"the framework_start_init RPC.");
		}
		return;
	}
	// The registry lock is already released here, so a handler may use the registry itself, as
	// rpc_get_methods does.
	func(request, params);
}

uint64_t spdk_rt_rpc_work(void)
{
	return spdk_rt_jsonrpc_server_work(g_listener.server);
}

unsigned spdk_rt_rpc_socket_mode(void)
{
	return g_socket_mode.load();
}

void spdk_rt_rpc_set_socket_mode(mode_t mode)
{
	// Keeps the permission bits alone, so 01777 is stored as 0777. The value is read when
	// spdk_rpc_listen creates the socket; a socket already listening keeps its mode.
	g_socket_mode.store(mode & 0777);
}

bool spdk_rt_rpc_registry_failed(void)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	return r.failed;
}

void spdk_rt_rpc_for_each_method(void (*fn)(const char *name, uint32_t state_mask, bool alias, void *ctx),
				 void *ctx)
{
	// The list is copied so that fn runs without the lock. The lookup() below also takes that
	// mutex, which is not recursive, so holding it across the loop would deadlock on the first
	// alias.
	std::vector<Method> copy;
	{
		Registry &r = registry();
		std::lock_guard<std::mutex> g(r.lock);
		copy = r.methods;
	}
	for (const Method &m : copy) {
		uint32_t mask = m.state_mask;
		if (!m.alias_of.empty()) {
			spdk_rpc_method_handler f;
			bool w;
			std::string t;
			if (!lookup(m.alias_of, &f, &mask, &w, &t)) {
				continue;
			}
		}
		fn(m.name.c_str(), mask, !m.alias_of.empty(), ctx);
	}
}

extern "C" {

void spdk_rpc_register_method(const char *method, spdk_rpc_method_handler func, uint32_t state_mask)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	if (method == nullptr || func == nullptr) {
		SPDK_ERRLOG("invalid RPC registration\n");
		r.failed = true;
		return;
	}
	if (find_locked(r, method) != nullptr) {
		SPDK_ERRLOG("duplicate RPC %s registered...\n", method);
		r.failed = true;
		return;
	}
	r.methods.push_back(Method{method, func, state_mask, {}, false});
}

void spdk_rpc_register_alias_deprecated(const char *method, const char *alias)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	if (method == nullptr || alias == nullptr) {
		r.failed = true;
		return;
	}
	// An alias may not reuse the name of a method or of another alias.
	if (find_locked(r, alias) != nullptr) {
		SPDK_ERRLOG("duplicate alias %s registered for RPC %s...\n", alias, method);
		r.failed = true;
		return;
	}
	Method *m = find_locked(r, method);
	// The target must already be registered, so a method's registration has to run before that of
	// its alias.
	if (m == nullptr || !m->alias_of.empty()) {
		SPDK_ERRLOG("cannot create alias %s - method %s does not exist\n", alias, method);
		r.failed = true;
		return;
	}
	r.methods.push_back(Method{alias, nullptr, 0, method, false});
}

int spdk_rpc_is_method_allowed(const char *method, uint32_t state_mask)
{
	// Returns 0 when every bit in state_mask is allowed, -EPERM when one is missing and -ENOENT
	// for an unknown name. Aliases are judged by their target's mask.
	if (method == nullptr) {
		return -ENOENT;
	}
	spdk_rpc_method_handler func;
	uint32_t mask;
	bool warn;
	std::string target;
	if (!lookup(method, &func, &mask, &warn, &target)) {
		return -ENOENT;
	}
	return (mask & state_mask) == state_mask ? 0 : -EPERM;
}

void spdk_rpc_set_state(uint32_t state_mask)
{
	// The new state is stored before the waiters are told, so a request that arrives in between
	// already sees it.
	g_state.store(state_mask);
	spdk_rt_rpc_state_changed(state_mask);
}

uint32_t spdk_rpc_get_state(void)
{
	return g_state.load();
}

int spdk_rpc_listen(const char *listen_addr)
{
	if (listen_addr == nullptr) {
		return -1;
	}
	if (spdk_rt_rpc_registry_failed()) {
		SPDK_ERRLOG("RPC method registration failed; not starting the RPC server\n");
		return -1;
	}
	if (g_listener.server != nullptr) {
		SPDK_ERRLOG("RPC server already listening on %s\n", g_listener.path.c_str());
		return -1;
	}
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	size_t len = strlen(listen_addr);
	// The length must stay below the array size so that the zeroed addr keeps a terminating NUL;
	// with a 108-byte sun_path the longest path is 107 characters. An empty path is refused here
	// too.
	if (len == 0 || len >= sizeof(addr.sun_path)) {
		SPDK_ERRLOG("RPC Listen address Unix socket path too long\n");
		return -1;
	}
	memcpy(addr.sun_path, listen_addr, len);

	std::string lock_path = std::string(listen_addr) + ".lock";
	int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	if (lock_fd < 0) {
		SPDK_ERRLOG("Cannot open lock file %s: %s\n", lock_path.c_str(), strerror(errno));
		return -1;
	}
	// Non-blocking, so a second instance fails at once instead of hanging. The kernel drops the
	// lock when its holder dies, so a leftover lock file does not block a restart. On failure the
	// file stays, as it belongs to the holder.
	if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
		SPDK_ERRLOG("RPC Unix domain socket path %s in use. Specify another.\n", listen_addr);
		close(lock_fd);
		return -1;
	}
	// We hold the lock, so a socket file left here belongs to a dead instance. Anything else at the path is
	// someone's file: it is left alone and the server does not start.
	struct stat st;
	// lstat does not follow links, so a symbolic link at the path counts as a non-socket even when
	// it points to one.
	if (lstat(listen_addr, &st) == 0) {
		if (!S_ISSOCK(st.st_mode)) {
			SPDK_ERRLOG("RPC Unix domain socket path %s exists and is not a socket; not removing it. "
				    "Specify another.\n", listen_addr);
			close(lock_fd);
			unlink(lock_path.c_str());
			return -1;
		}
		unlink(listen_addr);
	}

	// Owner-only: the socket can create devices and stop the process. The mode is
	// set between bind and listen, before anyone can connect.
	spdk_jsonrpc_server *server = spdk_rt_jsonrpc_server_listen_mode(
		AF_UNIX, 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr), spdk_rt_rpc_dispatch,
		spdk_rt_rpc_socket_mode());
	if (server == nullptr) {
		SPDK_ERRLOG("spdk_jsonrpc_server_listen() failed\n");
		close(lock_fd);
		unlink(lock_path.c_str());
		return -1;
	}
	// The listener is filled in only after every step succeeded, so a non-null server means that
	// the paths and lock descriptor are valid for spdk_rpc_close.
	g_listener.server = server;
	g_listener.path = listen_addr;
	g_listener.lock_path = lock_path;
	g_listener.lock_fd = lock_fd;
	return 0;
}

void spdk_rpc_accept(void)
{
	if (g_listener.server != nullptr) {
		spdk_jsonrpc_server_poll(g_listener.server);
	}
}

void spdk_rpc_close(void)
{
	// Makes a second close, or a close without a listener, do nothing.
	if (g_listener.server == nullptr) {
		return;
	}
	spdk_jsonrpc_server_shutdown(g_listener.server);
	g_listener.server = nullptr;
	// The socket file is removed while the lock is still held, so the path cannot yet belong to a
	// newer instance.
	unlink(g_listener.path.c_str());
	unlink(g_listener.lock_path.c_str());
	close(g_listener.lock_fd);
	g_listener.lock_fd = -1;
}

} // extern "C"
