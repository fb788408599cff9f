// Embedded Python runner: runs the firmware admin script in-process and returns its JSON answers parsed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "foundation/nic_utils.h"

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>

#include "foundation/logger.h"

// Keeps one Python interpreter alive between nic_utils_open and nic_utils_close, with the admin
// script's functions left in the __main__ dictionary for nic_utils_exec to call by name. Whatever
// Python prints, tracebacks included, collects in a capture object, and its new part is logged
// after the script has run and after each call. Signal dispositions are saved before the
// interpreter starts and put back after each step that may have changed them. The code never hands
// over the interpreter lock, so a runner is to be used and closed on the thread that opened it.
struct nic_utils {
    // Signal dispositions before the interpreter started: importing Python's signal module installs its own
    // SIGINT handler where none was set, and a script may set others; the process's stay as they were.
    struct sigaction saved_sig[NSIG];
    PyObject *main_module; // borrowed from the interpreter
    PyObject *main_dict;   // borrowed
    PyObject *reader;      // owned: std_reader
    // UTF-8 bytes of the captured text that have already been logged.
    uint64_t logged_len;
    // Stays open after the script has run; release closes it.
    FILE *script;
};

namespace {

// The interpreter is process-wide: one runner at a time.
std::atomic<bool> g_runner_open{false};

// One object serves both streams, so prints and tracebacks keep their order. value only ever
// grows; logged_len relies on that, and shortening the text would hide later output until it
// passed the old length. The names std_reader and value are looked up from the C++ side.
const char kCaptureScript[] = "import io\n"
                              "import sys\n"
                              "class StdRedirect(io.TextIOBase):\n"
                              "    def __init__(self):\n"
                              "        self.value = ''\n"
                              "    def write(self, s):\n"
                              "        self.value += s\n"
                              "        return len(s)\n"
                              "std_reader = StdRedirect()\n"
                              "sys.stderr = std_reader\n"
                              "sys.stdout = std_reader\n";

bool is_settable(int sig) { return sig != SIGKILL && sig != SIGSTOP; }

void save_signals(nic_utils *nu)
{
    for (int sig = 1; sig < NSIG; sig++) {
        // SIG_ERR marks a signal whose disposition could not be read, such as those the C library
        // reserves for itself, so that restore_signals leaves it alone.
        if (!is_settable(sig) || sigaction(sig, nullptr, &nu->saved_sig[sig]) != 0)
            nu->saved_sig[sig].sa_handler = SIG_ERR;
    }
}

// Can be repeated, as the saved set is not changed. It must not run before save_signals: in the
// zeroed record each handler reads as SIG_DFL, so the process would lose its own handlers.
void restore_signals(nic_utils *nu)
{
    for (int sig = 1; sig < NSIG; sig++) {
        if (is_settable(sig) && nu->saved_sig[sig].sa_handler != SIG_ERR)
            sigaction(sig, &nu->saved_sig[sig], nullptr);
    }
}

bool start_interpreter()
{
    PyConfig config;
    // Isolated (no user site, no script directory on the path, the process locale left alone), but with the
    // process environment: an operator's admin script may rely on PYTHONPATH or PYTHONHOME.
    PyConfig_InitIsolatedConfig(&config);
    config.isolated = 0;
    config.use_environment = 1;
    // The service's own handlers own SIGINT and SIGPIPE.
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    PyStatus st = Py_InitializeFromConfig(&config);
    // Frees the strings held by the configuration, on success and failure alike.
    PyConfig_Clear(&config);
    if (PyStatus_Exception(st)) {
        tarn_log_err("Failed to initialize python interpreter: %s", st.err_msg ? st.err_msg : "unknown error");
        return false;
    }
    return true;
}

// Prints a pending exception with its traceback into the capture, never ending the process: PyErr_Print would
// exit on SystemExit. Returns true when one was pending.
bool drain_error()
{
    if (!PyErr_Occurred())
        return false;
    // Asked before PyErr_Fetch, which takes the exception away and clears the indicator.
    bool is_exit = PyErr_ExceptionMatches(PyExc_SystemExit);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // A fetched exception may still be a bare type with a raw value. Normalising makes it a real
    // instance, to which the traceback can then be attached.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value)
        PyException_SetTraceback(value, tb);
    PyErr_Display(type, value, tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    if (is_exit)
        tarn_log_err("zxk_admin script raised SystemExit; ignored");
    return true;
}

// The order matters. The reader is dropped while the interpreter still exists, the signals are
// restored after finalisation, which can itself touch handlers, and the flag is cleared last so
// that another open cannot start an interpreter while this one is being torn down.
void release(nic_utils *nu)
{
    Py_XDECREF(nu->reader);
    nu->reader = nullptr;
    if (nu->script)
        fclose(nu->script);
    nu->script = nullptr;
    Py_FinalizeEx();
    restore_signals(nu);
    free(nu);
    g_runner_open.store(false, std::memory_order_release);
}

// Parses a private copy, because the bytes belong to a Python string that the caller releases and
// because the second pass decodes in place. On success the document owns both the text and the
// value array; on failure both are freed here.
nvme_json_t *parse_result(const char *utf8, Py_ssize_t len)
{
    char *text = static_cast<char *>(malloc((size_t)len + 1));
    if (!text) {
        tarn_log_err("Failed to allocate json text");
        return nullptr;
    }
    memcpy(text, utf8, (size_t)len);
    text[len] = '\0';

    // This pass gets no array, and its count sizes the one for the second pass. It leaves out the
    // in-place flag so that the second pass still sees the original text. A count below 1 covers
    // errors and text without a value.
    ssize_t count = nvme_json_parse(text, (size_t)len, nullptr, 0, nullptr, NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS);
    if (count < 1) {
        tarn_log_err("Failed to parse python output, step 1");
        free(text);
        return nullptr;
    }
    auto *values = static_cast<nvme_json_val *>(calloc((size_t)count, sizeof(nvme_json_val)));
    if (!values) {
        tarn_log_err("Failed to allocate json values");
        free(text);
        return nullptr;
    }
    ssize_t filled = nvme_json_parse(text, (size_t)len, values, (size_t)count, nullptr,
                                     NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS | NVME_JSON_PARSE_FLAG_DECODE_IN_PLACE);
    if (filled < 1) {
        tarn_log_err("Failed to parse python output, step 2");
        free(values);
        free(text);
        return nullptr;
    }
    auto *doc = static_cast<nvme_json_t *>(calloc(1, sizeof(nvme_json_t)));
    if (!doc) {
        tarn_log_err("Failed to allocate nvme_json_t");
        free(values);
        free(text);
        return nullptr;
    }
    doc->text = text;
    doc->values = values;
    doc->count = (size_t)filled;
    return doc;
}

// The next argument as its type code says, or none for a code outside the table.
PyObject *next_arg(char code, va_list *ap)
{
    switch (code) {
    case 'l':
        // The va_list comes by pointer, so each va_arg also advances the caller's list and
        // arguments are taken in the order of the type codes.
        return PyLong_FromLongLong((long long)va_arg(*ap, int64_t));
    case 's': {
        const char *text = va_arg(*ap, const char *);
        return text ? PyUnicode_FromString(text) : nullptr;
    }
    case 'b':
        return PyBool_FromLong(va_arg(*ap, int) != 0);
    }
    return nullptr;
}

// Drains a pending exception first, because printing it adds the traceback to the capture that is
// read next.
void nic_utils_handle_output(PyObject *reader, uint64_t *logged_len)
{
    drain_error();
    if (!reader)
        return;
    PyObject *value = PyObject_GetAttrString(reader, "value");
    if (!value) {
        PyErr_Clear();
        return;
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t len = 0;
        const char *text = PyUnicode_AsUTF8AndSize(value, &len);
        if (text && (uint64_t)len > *logged_len) {
            // Logs only the new tail: with 120 bytes logged and 150 captured, it starts at offset
            // 120. The text lives inside value, so the reference is dropped only afterwards.
            tarn_log_info("Library reports: %s", text + *logged_len);
            *logged_len = (uint64_t)len;
        }
        if (!text)
            PyErr_Clear();
    }
    Py_DECREF(value);
}

} // namespace

extern "C" {

nic_utils *nic_utils_open(void)
{
    const char *path = getenv("QORV_KEST_ZXK_ADMIN_PATH");
    if (!path) {
        tarn_log_err("Unable to locate zxk_admin script\n");
        return nullptr;
    }
    bool expected = false;
    // Claims the process-wide runner; each failure below has to give it back, or no later open
    // could succeed. The acquire here pairs with the release store made by the previous runner.
    if (!g_runner_open.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        tarn_log_err("A python runner is already open");
        return nullptr;
    }
    auto *nu = static_cast<nic_utils *>(calloc(1, sizeof(nic_utils)));
    if (!nu) {
        g_runner_open.store(false, std::memory_order_release);
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    nu->script = fd >= 0 ? fdopen(fd, "r") : nullptr;
    // Cleaned up by hand, since the signals are not saved yet and release would restore from an
    // empty record.
    if (!nu->script) {
        tarn_log_err("Unable to open zxk_admin script %s: %m", path);
        if (fd >= 0)
            close(fd);
        free(nu);
        g_runner_open.store(false, std::memory_order_release);
        return nullptr;
    }
    save_signals(nu);
    // There is no running interpreter to finalise here, so this path also cleans up by hand. From
    // the next step on, failures go through release.
    if (!start_interpreter()) {
        restore_signals(nu);
        fclose(nu->script);
        free(nu);
        g_runner_open.store(false, std::memory_order_release);
        return nullptr;
    }
    // Import it now, so its handler goes in (and is taken back out) before any script runs.
    PyObject *sigmod = PyImport_ImportModule("signal");
    Py_XDECREF(sigmod);
    PyErr_Clear();
    restore_signals(nu);

    nu->main_module = PyImport_AddModule("__main__");
    if (!nu->main_module) {
        tarn_log_err("Failed to create a module");
        drain_error();
        release(nu);
        return nullptr;
    }
    nu->main_dict = PyModule_GetDict(nu->main_module);
    if (!nu->main_dict) {
        tarn_log_err("Failed to create a dictionary");
        drain_error();
        release(nu);
        return nullptr;
    }
    // Runs before the admin script so that the script's own output and errors are captured too.
    PyObject *rc = PyRun_String(kCaptureScript, Py_file_input, nu->main_dict, nu->main_dict);
    if (!rc) {
        tarn_log_err("Failed to execute a reader script");
        drain_error();
        release(nu);
        return nullptr;
    }
    Py_DECREF(rc);
    nu->reader = PyObject_GetAttrString(nu->main_module, "std_reader");
    if (!nu->reader) {
        tarn_log_err("Failed to create std reader");
        drain_error();
        release(nu);
        return nullptr;
    }

    // Uses the globals of __main__, so the script's functions stay callable later and its __name__
    // is "__main__". The 0 keeps Python from closing the file, which release does; path only names
    // the script in tracebacks.
    rc = PyRun_FileExFlags(nu->script, path, Py_file_input, nu->main_dict, nu->main_dict, 0, nullptr);
    bool failed = rc == nullptr;
    Py_XDECREF(rc);
    restore_signals(nu);
    nic_utils_handle_output(nu->reader, &nu->logged_len);
    if (failed) {
        tarn_log_err("Failed to run zxk_admin script %s", path);
        release(nu);
        return nullptr;
    }
    return nu;
}

nvme_json_t *nic_utils_exec(nic_utils *nu, const char *func, const char *types, ...)
{
    if (!nu || !func)
        return nullptr;
    nvme_json_t *doc = nullptr;
    PyObject *fn = PyDict_GetItemString(nu->main_dict, func); // borrowed
    PyObject *tuple = nullptr;
    PyObject *result = nullptr;
    size_t nargs = types ? strlen(types) : 0;
    va_list ap;
    va_start(ap, types);
    if (!fn) {
        tarn_log_err("Function '%s' not found", func);
        goto out;
    }
    tuple = PyTuple_New((Py_ssize_t)nargs);
    if (!tuple) {
        tarn_log_err("Failed to create arguments tuple for function '%s'", func);
        goto out;
    }
    for (size_t i = 0; i < nargs; i++) {
        char code = types[i];
        if (code != 'l' && code != 's' && code != 'b') {
            tarn_log_err("Unknown argument type %c", code);
            goto out;
        }
        PyObject *v = next_arg(code, &ap);
        // PyTuple_SetItem takes over the reference to v even when it fails, so v is not released
        // here. Slots not yet filled are null, which the tuple's destruction accepts.
        if (!v || PyTuple_SetItem(tuple, (Py_ssize_t)i, v) != 0) {
            tarn_log_err("Failed to apply argument of type %c at position %zu", code, i);
            goto out;
        }
    }
    result = PyObject_Call(fn, tuple, nullptr);
    // The called function may have installed handlers of its own.
    restore_signals(nu);
    if (!result)
        goto out; // the traceback reaches the log through the capture
    if (!PyUnicode_Check(result)) {
        tarn_log_err("Function '%s' returned %s, not a JSON text", func, Py_TYPE(result)->tp_name);
        goto out;
    }
    {
        // The braces end the scope of these locals before the label; without them the earlier
        // gotos would jump over their initialisation, which C++ rejects.
        Py_ssize_t len = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(result, &len);
        if (!utf8) {
            tarn_log_err("Function '%s' returned a text that is not UTF-8", func);
            goto out;
        }
        doc = parse_result(utf8, len);
    }
out:
    va_end(ap);
    Py_XDECREF(result);
    Py_XDECREF(tuple);
    // Runs on success and failure alike, so an exception left by any step above is logged and
    // cleared before the next call.
    nic_utils_handle_output(nu->reader, &nu->logged_len);
    return doc;
}

void nic_utils_free_obj(nvme_json_t *doc)
{
    if (!doc)
        return;
    free(doc->values);
    free(doc->text);
    free(doc);
}

// Documents returned earlier stay valid, because parse_result copied their text out of Python's
// memory.
void nic_utils_close(nic_utils *nu)
{
    if (!nu)
        return;
    release(nu);
}

} // extern "C"
