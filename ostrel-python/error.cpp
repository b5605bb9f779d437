#include "ostrel-python/error.hpp"

#include "ostrel-python/module.hpp"

namespace ostrel::python {

namespace {

ProcessObject phase_state_error;

PyObject* exception_class(binding::ErrorKind kind) {
    switch (kind) {
        case binding::ErrorKind::Invalid:
            return PyExc_ValueError;
        case binding::ErrorKind::PhaseState:
            // Made by the module's execution, which comes before any engine exists.
            return phase_state_error.get();
        case binding::ErrorKind::Runtime:
            break;
    }
    return PyExc_RuntimeError;
}

}  // namespace

int add_phase_state_error(PyObject* module) {
    PyObject* type = phase_state_error.get_or_make(
        [] { return PyErr_NewException("_ostrel.PhaseStateError", PyExc_RuntimeError, nullptr); });
    if (type == nullptr) {
        return -1;
    }
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type));
}

namespace {

// Messages may quote parts of the caller's document; a broken sequence in one must not turn the
// error into a UnicodeDecodeError.
PyObject* text(const std::string& value) {
    return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

PyObject* optional_text(const std::optional<std::string>& value) {
    return value ? text(*value) : Py_NewRef(Py_None);
}

PyObject* optional_number(const std::optional<uint64_t>& value) {
    return value ? PyLong_FromUnsignedLongLong(*value) : Py_NewRef(Py_None);
}

// Sets `name` to `value` on `exception` and drops `value`; -1 when either failed.
int set_attribute(PyObject* exception, const char* name, PyObject* value) {
    if (value == nullptr) return -1;
    int result = PyObject_SetAttrString(exception, name, value);
    Py_DECREF(value);
    return result;
}

// What the facade knows beside the message, as attributes, so that a program never reads it
// back out of the text: `kind` ("document", "argument", "state", "busy", or the engine error's
// code), `message` (the refusal without its place), `path`, `hint`, `line`, `column`, and
// `proxy` and `address` for a start that failed on one proxy; None where the error has no such
// part.
int set_fields(PyObject* exception, const binding::Error& error) {
    const auto& place = error.place;
    if (set_attribute(exception, "kind", text(error.code)) < 0 ||
        set_attribute(exception, "message", text(error.reason)) < 0 ||
        set_attribute(exception, "path", optional_text(error.path)) < 0 ||
        set_attribute(exception, "hint", optional_text(error.hint)) < 0 ||
        set_attribute(exception, "line", optional_number(error.line)) < 0 ||
        set_attribute(exception, "column", optional_number(error.column)) < 0 ||
        set_attribute(exception, "proxy",
                      place ? text(place->proxy) : Py_NewRef(Py_None)) < 0 ||
        set_attribute(exception, "address",
                      place ? text(place->listen) : Py_NewRef(Py_None)) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace

PyObject* raise_error(const binding::Error& error) {
    PyObject* exception = make_exception(error);
    if (exception == nullptr) {
        return nullptr;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    Py_DECREF(exception);
    return nullptr;
}

PyObject* make_exception(const binding::Error& error) {
    PyObject* message = text(error.message);
    if (message == nullptr) {
        return nullptr;
    }
    PyObject* exception = PyObject_CallOneArg(exception_class(error.kind), message);
    Py_DECREF(message);
    if (exception != nullptr && set_fields(exception, error) < 0) {
        Py_CLEAR(exception);
    }
    return exception;
}

}  // namespace ostrel::python
