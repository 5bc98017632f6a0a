// _pathtrie_floor: what the module's methods cost before the trie does any work.
//
// Floor.noop is bound as PathTrie.insert is, and does nothing: a loop calling it
// costs the call and the conversion of the argument to a std::string alone.
// Strings.to_list returns stored strings as PathTrie.get_all_unique_paths
// returns its result: a call costs the conversion of a std::vector of strings
// to a list of str alone.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

struct Floor {};

struct Strings {
    std::vector<std::string> paths;
};

}  // namespace

PYBIND11_MODULE(_pathtrie_floor, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Cost floors of the _pathtrie methods, for benchmarks.";

    py::class_<Floor>(m, "Floor")
        .def(py::init<>())
        .def(
            "noop", [](Floor&, const std::string&) {}, py::arg("path"),
            "Converts the path as PathTrie.insert does, and does nothing with it.");

    py::class_<Strings>(m, "Strings")
        .def(py::init([](std::vector<std::string> paths) { return Strings{std::move(paths)}; }),
             py::arg("paths"))
        .def(
            "to_list",
            [](const Strings& self) -> const std::vector<std::string>& { return self.paths; },
            "Returns the stored strings as a new list.");
}
