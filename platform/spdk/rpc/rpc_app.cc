// The application framework's RPC hooks: serve the socket from a poller on
// the application thread, and apply a -c/--json configuration file.
#include <spdk/log.h>
#include <spdk/rpc.h>
#include <spdk/thread.h>
#include <spdk_internal/app_hooks.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rpc_internal.h"

namespace {

// Well under SPDK's 4 ms: a round trip then costs about one period at most,
// while an idle reactor may still sleep between runs.
constexpr uint64_t kPollPeriodUs = 100;

spdk_poller *g_rpc_poller;
uint64_t g_last_work;

// Serves the listener once, then compares the running event count with the one from the last run:
// 12 then 15 reports busy, 15 then 15 reports idle.
int rpc_poll(void *)
{
	spdk_rpc_accept();
	uint64_t work = spdk_rt_rpc_work();
	bool busy = work != g_last_work;
	g_last_work = work;
	return busy ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
}

// One -c/--json file being applied: entries run one after another, each
// waiting for its reply, first the start-up pass and then the runtime pass.
struct ConfigLoad {
	std::string path;
	bool ignore_errors;
	void (*done)(int rc, void *arg);
	void *arg;
	// Thread that started the load. A reply arriving on another thread is sent back here, so
	// entries advance on one thread.
	spdk_thread *thread;

	// Backs the whole load: values point into text and each entry's params point into values.
	// Neither vector may grow or be freed once the entries are collected.
	std::vector<char> text;
	std::vector<spdk_json_val> values;
	struct Entry {
		std::string method;
		const spdk_json_val *params;
		// Set when the start-up pass dispatches the entry, so that the runtime pass skips it.
		bool ran;
	};
	std::vector<Entry> entries;
	int pass; // 0 start-up, 1 runtime
	// Stays on the entry being dispatched until its reply has been judged; config_reply_ok relies
	// on this to name the method.
	size_t next;
	std::atomic<bool> in_call; // the current entry is being dispatched
	bool replied;   // its reply came back inside the dispatch
	int rc;
};

// Ends the load and frees cl, so callers must return without touching it. The callback and its
// argument are copied out first because done runs after the delete.
void config_finish(ConfigLoad *cl, int rc)
{
	auto done = cl->done;
	void *arg = cl->arg;
	delete cl;
	done(rc, arg);
}

void config_run(ConfigLoad *cl);

// Judges one reply: an "error" member fails start-up unless errors are ignored.
bool config_reply_ok(ConfigLoad *cl, const void *reply, size_t len)
{
	const ConfigLoad::Entry &e = cl->entries[cl->next];
	// A missing reply, like one that does not parse, stops the load even when errors are ignored;
	// ignore_errors covers only replies that carry an "error" member.
	if (reply == nullptr) {
		SPDK_ERRLOG("no reply to %s from %s\n", e.method.c_str(), cl->path.c_str());
		return false;
	}
	// Works on a copy because the second parse decodes strings in place, while the untouched reply
	// is still needed for the log. The first parse only counts the values, to size the vector for
	// the second.
	std::vector<char> buf(static_cast<const char *>(reply), static_cast<const char *>(reply) + len);
	ssize_t n = spdk_json_parse(buf.data(), buf.size(), nullptr, 0, nullptr, 0);
	if (n <= 0) {
		return false;
	}
	std::vector<spdk_json_val> v(static_cast<size_t>(n));
	spdk_json_parse(buf.data(), buf.size(), v.data(), v.size(), nullptr, SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
	spdk_json_val *err = nullptr;
	if (spdk_json_find(v.data(), "error", nullptr, &err, SPDK_JSON_VAL_ANY) != 0) {
		return true;
	}
	std::string text(static_cast<const char *>(reply), len);
	while (!text.empty() && text.back() == '\n') {
		text.pop_back();
	}
	if (cl->ignore_errors) {
		SPDK_WARNLOG("%s failed in %s (ignored): %s\n", e.method.c_str(), cl->path.c_str(), text.c_str());
		return true;
	}
	SPDK_ERRLOG("%s failed in %s: %s\n", e.method.c_str(), cl->path.c_str(), text.c_str());
	return false;
}

struct ReplyMsg {
	ConfigLoad *cl;
	bool ok;
};

// Runs on the loader's thread for a reply that came after, or outside, the dispatch: moves past
// the answered entry and re-enters config_run, or ends the load.
void config_reply_on_thread(void *ctx)
{
	auto *m = static_cast<ReplyMsg *>(ctx);
	ConfigLoad *cl = m->cl;
	bool ok = m->ok;
	delete m;
	if (!ok) {
		config_finish(cl, -EINVAL);
		return;
	}
	cl->next++;
	config_run(cl);
}

void config_reply(void *ctx, const void *reply, size_t len)
{
	auto *cl = static_cast<ConfigLoad *>(ctx);
	bool ok = config_reply_ok(cl, reply, len);
	// A reply given inside the dispatch is only recorded, and the loop in config_run goes on with
	// it. Calling config_run from here would nest one level deeper for every entry of a long file.
	if (cl->in_call && spdk_get_thread() == cl->thread) {
		cl->replied = true;
		cl->rc = ok ? 0 : -EINVAL;
		return;
	}
	// Deferred reply: continue on the loader's own thread.
	auto *m = new ReplyMsg{cl, ok};
	if (spdk_thread_send_msg(cl->thread, config_reply_on_thread, m) != 0) {
		SPDK_ERRLOG("cannot resume loading %s\n", cl->path.c_str());
		delete m;
	}
}

// Runs entries until one defers its reply or the file is done.
void config_run(ConfigLoad *cl)
{
	for (;;) {
		while (cl->next < cl->entries.size()) {
			ConfigLoad::Entry &e = cl->entries[cl->next];
			// The start-up pass takes what is allowed before initialization and the runtime pass
			// takes the rest. With A start-up only, B runtime only and C both, the order is A, C,
			// then B, whatever their order in the file.
			bool now = cl->pass == 0 ? spdk_rpc_is_method_allowed(e.method.c_str(), SPDK_RPC_STARTUP) == 0
						 : !e.ran;
			if (!now) {
				cl->next++;
				continue;
			}
			e.ran = true;
			cl->in_call = true;
			cl->replied = false;
			int rc = spdk_rt_jsonrpc_call_local(e.method.c_str(), e.params, spdk_rt_rpc_dispatch,
							    config_reply, cl);
			cl->in_call = false;
			// The call itself could not be made, so the load ends here whatever ignore_errors
			// says.
			if (rc != 0) {
				SPDK_ERRLOG("cannot run %s from %s\n", e.method.c_str(), cl->path.c_str());
				config_finish(cl, rc);
				return;
			}
			// The reply is deferred. Its message to this thread is handled after this function has
			// returned, so two runs of the loop never overlap.
			if (!cl->replied) {
				return; // config_reply resumes
			}
			if (cl->rc != 0) {
				config_finish(cl, cl->rc);
				return;
			}
			cl->next++;
		}
		if (cl->pass == 1) {
			config_finish(cl, 0);
			return;
		}
		// Rewinds for the second pass and switches the state first, since dispatch would refuse
		// runtime methods until then. A file without entries passes through here too, so it still
		// brings the state to runtime.
		cl->pass = 1;
		cl->next = 0;
		spdk_rpc_set_state(SPDK_RPC_RUNTIME);
	}
}

// Checks the file's shape and collects its entries; 0 or -EINVAL.
int config_collect(ConfigLoad *cl)
{
	spdk_json_val *root = cl->values.data();
	if (root->type != SPDK_JSON_VAL_OBJECT_BEGIN) {
		SPDK_ERRLOG("%s: not a JSON object\n", cl->path.c_str());
		return -EINVAL;
	}
	spdk_json_val *subsystems = nullptr;
	if (spdk_json_find_array(root, "subsystems", nullptr, &subsystems) != 0) {
		SPDK_ERRLOG("%s: no \"subsystems\" array\n", cl->path.c_str());
		return -EINVAL;
	}
	for (spdk_json_val *s = spdk_json_array_first(subsystems); s != nullptr; s = spdk_json_next(s)) {
		spdk_json_val *name = nullptr, *config = nullptr;
		// "config" must be present, but null is accepted and means that the subsystem has no
		// entries.
		if (s->type != SPDK_JSON_VAL_OBJECT_BEGIN ||
		    spdk_json_find_string(s, "subsystem", nullptr, &name) != 0 ||
		    spdk_json_find(s, "config", nullptr, &config, SPDK_JSON_VAL_ANY) != 0 ||
		    (config->type != SPDK_JSON_VAL_ARRAY_BEGIN && config->type != SPDK_JSON_VAL_NULL)) {
			SPDK_ERRLOG("%s: a subsystem entry needs \"subsystem\" (string) and \"config\" (array or null)\n",
				    cl->path.c_str());
			return -EINVAL;
		}
		if (config->type == SPDK_JSON_VAL_NULL) {
			continue;
		}
		for (spdk_json_val *e = spdk_json_array_first(config); e != nullptr; e = spdk_json_next(e)) {
			spdk_json_val *method = nullptr, *params = nullptr;
			if (e->type != SPDK_JSON_VAL_OBJECT_BEGIN ||
			    spdk_json_find_string(e, "method", nullptr, &method) != 0) {
				SPDK_ERRLOG("%s: a config entry needs \"method\" (string)\n", cl->path.c_str());
				return -EINVAL;
			}
			// Absent params are passed on as a null pointer. When present they must be an object,
			// so an explicit null is an error.
			int prc = spdk_json_find(e, "params", nullptr, &params, SPDK_JSON_VAL_ANY);
			if (prc == 0 && params->type != SPDK_JSON_VAL_OBJECT_BEGIN) {
				SPDK_ERRLOG("%s: \"params\" of %.*s is not an object\n", cl->path.c_str(),
					    static_cast<int>(method->len), static_cast<const char *>(method->start));
				return -EINVAL;
			}
			cl->entries.push_back(ConfigLoad::Entry{
				std::string(static_cast<const char *>(method->start), method->len),
				prc == 0 ? params : nullptr, false});
		}
	}
	return 0;
}

// Reads the whole file and parses it twice: once to check it and count the values, once to fill
// the vector. Returns 0 or a negative errno value.
int config_read(ConfigLoad *cl)
{
	FILE *f = fopen(cl->path.c_str(), "rb");
	if (f == nullptr) {
		SPDK_ERRLOG("cannot open JSON configuration %s: %s\n", cl->path.c_str(), strerror(errno));
		return -errno;
	}
	char chunk[65536];
	size_t n;
	while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
		cl->text.insert(cl->text.end(), chunk, chunk + n);
	}
	bool err = ferror(f) != 0;
	fclose(f);
	if (err) {
		SPDK_ERRLOG("cannot read JSON configuration %s\n", cl->path.c_str());
		return -EIO;
	}
	// A newline ends a trailing bare number or comment.
	cl->text.push_back('\n');
	const uint32_t flags = SPDK_JSON_PARSE_FLAG_ALLOW_COMMENTS;
	void *end = nullptr;
	ssize_t count = spdk_json_parse(cl->text.data(), cl->text.size(), nullptr, 0, &end, flags);
	// The end pointer must reach the end of the text, so anything but blanks or comments after the
	// first JSON value is rejected.
	if (count <= 0 || end != cl->text.data() + cl->text.size()) {
		SPDK_ERRLOG("JSON configuration %s is not valid JSON\n", cl->path.c_str());
		return -EINVAL;
	}
	cl->values.resize(static_cast<size_t>(count));
	spdk_json_parse(cl->text.data(), cl->text.size(), cl->values.data(), cl->values.size(), nullptr,
			flags | SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
	return 0;
}

} // namespace

extern "C" {

int spdk_app_hook_rpc_start(const char *listen_addr)
{
	// No address means that the RPC server is not wanted, which counts as success.
	if (listen_addr == nullptr || listen_addr[0] == '\0') {
		return 0;
	}
	if (spdk_rpc_listen(listen_addr) != 0) {
		return -EINVAL;
	}
	// Reset before the poller's first run, so a restarted listener is not compared with the count
	// of the previous one.
	g_last_work = 0;
	g_rpc_poller = SPDK_POLLER_REGISTER(rpc_poll, nullptr, kPollPeriodUs);
	if (g_rpc_poller == nullptr) {
		spdk_rpc_close();
		return -ENOMEM;
	}
	return 0;
}

void spdk_app_hook_rpc_set_state(uint32_t state)
{
	spdk_rpc_set_state(state);
}

void spdk_app_hook_rpc_stop(void)
{
	// The poller goes first, so that rpc_poll cannot run against a server that is being closed.
	spdk_poller_unregister(&g_rpc_poller);
	spdk_rpc_close();
}

void spdk_app_hook_load_json_config(const char *path, bool ignore_errors, void (*done)(int rc, void *arg),
				    void *arg)
{
	auto *cl = new ConfigLoad{};
	cl->path = path != nullptr ? path : "";
	cl->ignore_errors = ignore_errors;
	cl->done = done;
	cl->arg = arg;
	// Must be called on an SPDK thread, as deferred replies are sent back to it. done may run
	// before this function returns, when reading fails or when every entry answers inside its
	// dispatch.
	cl->thread = spdk_get_thread();
	int rc = config_read(cl);
	if (rc == 0) {
		rc = config_collect(cl);
	}
	if (rc != 0) {
		config_finish(cl, rc);
		return;
	}
	config_run(cl);
}

} // extern "C"
