// Another extension module on pybind11, as any package loaded beside
// _pathtrie may be: its types share pybind11's internals with the trie's, and
// their objects must never reach a trie's core.
#include <pybind11/pybind11.h>

namespace {

struct Image {
    int width;
    int height;
};

}  // namespace

PYBIND11_MODULE(_other_pybind11, m) {
    pybind11::class_<Image>(m, "Image").def(pybind11::init<int, int>(), pybind11::arg("width"),
                                              pybind11::arg("height"));
}
