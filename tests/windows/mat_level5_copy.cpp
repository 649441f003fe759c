// mat_level5_copy IN.mat OUT.mat: reads every variable of IN.mat with the
// level-5 layer and writes them all to OUT.mat with it, for the interop test
// with scipy. Prints the error and exits 1 on failure.
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "standin/runtime/array.h"
#include "standin/runtime/matfile/level5.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mat_level5_copy IN.mat OUT.mat\n");
        return 2;
    }
    try {
        auto vars = wd::level5::load_mat(argv[1]);
        std::vector<wd::Owned> held;
        std::vector<std::pair<std::string, const mxArray*>> out;
        for (auto& [name, a] : vars) {
            held.emplace_back(a);
            out.emplace_back(name, a);
            std::printf("%s %s %s\n", name.c_str(), wd::class_name(a->cls).c_str(), a->shape.str().c_str());
        }
        wd::level5::save_mat(argv[2], out);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
