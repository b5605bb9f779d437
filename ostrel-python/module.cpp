// The `_ostrel` extension module: the `Engine` class, `PhaseStateError` and `check`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "ostrel-binding/engine.hpp"
#include "ostrel-python/bridge.hpp"
#include "ostrel-python/engine.hpp"
#include "ostrel-python/error.hpp"

namespace {

PyObject* check(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"config_json", nullptr};
    PyObject* config_json = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:check", const_cast<char**>(keywords),
                                     &config_json)) {
        return nullptr;
    }
    // As the constructor: a str without a UTF-8 form is refused by its UnicodeEncodeError.
    PyObject* utf8 = PyUnicode_AsUTF8String(config_json);
    if (utf8 == nullptr) {
        return nullptr;
    }
    auto checked = ostrel::binding::check_document(
        std::string_view(PyBytes_AS_STRING(utf8), static_cast<size_t>(PyBytes_GET_SIZE(utf8))));
    Py_DECREF(utf8);
    if (!checked) return ostrel::python::raise_error(checked.error());
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check)),
     METH_VARARGS | METH_KEYWORDS,
     "check(config_json)\n--\n\nRaises ValueError for a run document the engine would refuse "
     "before it touches the network; returns None for one it accepts."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    if (ostrel::python::add_engine_type(module) < 0 || ostrel::python::install_exit_hook() < 0) {
        return -1;
    }
    return ostrel::python::add_phase_state_error(module);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_multiple_interpreters
    // The classes are shared by the whole process, so a second interpreter must not load them.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    // Immediate methods take only the facade's own short locks.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_ostrel",
    .m_doc = "",
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__ostrel() {
    return PyModuleDef_Init(&module_def);
}
