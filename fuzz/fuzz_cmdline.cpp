// Command-line lookup on arbitrary argument vectors: the first zero-separated
// piece of the input is the switch text, the others are the arguments, each
// in a heap block of its own exact size.
#include <cmath>

#include "fuzz_common.h"
#include "mystds/mystds.h"

namespace {

// Index of the first argument that begins with the switch text, or 0.
int first_match(const char* sw, int argc, char** argv)
{
    const size_t n = strlen(sw);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], sw, n) == 0)
            return i;
    }
    return 0;
}

template <typename T>
void check_typed(const char* sw, T vDefault, int argc, char** argv)
{
    T v = get_Parameter(sw, vDefault, argc, argv);
    if (first_match(sw, argc, argv) == 0)
        FUZZ_CHECK(memcmp(&v, &vDefault, sizeof v) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    std::string sw = in.text();
    std::vector<std::string> pieces;
    while (in.pos < in.size && pieces.size() < 64)
        pieces.push_back(in.text());

    std::vector<fuzz::ExactText*> args;
    std::vector<char*> argv;
    fuzz::ExactText prog("prog");
    argv.push_back(prog.p);
    for (const std::string& p : pieces) {
        args.push_back(new fuzz::ExactText(p));
        argv.push_back(args.back()->p);
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    fuzz::ExactText swText(sw);
    const char* s = swText.p;

    bool bExact = false;
    for (int i = 1; i < argc; ++i)
        bExact = bExact || strcmp(argv[i], s) == 0;
    FUZZ_CHECK(get_switch(s, false, argc, argv.data()) == bExact);
    FUZZ_CHECK(get_switch(s, true, argc, argv.data()));

    const int iMatch = first_match(s, argc, argv.data());
    const std::string want = iMatch == 0 ? std::string("default\x01") : std::string(argv[iMatch] + sw.size());
    FUZZ_CHECK(get_Parameter_str(s, std::string("default\x01"), argc, argv.data()) == want);
    FUZZ_CHECK(get_Parameter(s, std::string("default\x01"), argc, argv.data()) == want);

    check_typed(s, -7, argc, argv.data());
    check_typed(s, -7L, argc, argv.data());
    check_typed(s, -7.5f, argc, argv.data());
    check_typed(s, -7.5, argc, argv.data());
    check_typed(s, true, argc, argv.data());
    check_typed(s, false, argc, argv.data());
    bool b = get_Parameter(s, false, argc, argv.data());
    FUZZ_CHECK(b == true || b == false);

    for (fuzz::ExactText* t : args)
        delete t;
    return 0;
}
