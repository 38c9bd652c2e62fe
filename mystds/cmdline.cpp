// Command-line lookup: switches and prefixed parameters, scanned anew at each call.
#include "mystds/mystds.h"

// Emits the template for the five types that the numeric and bool get_Parameter overloads below
// forward to.
template bool get_Parameter_value<bool>(const char*, bool, int, char**);
template int get_Parameter_value<int>(const char*, int, int, char**);
template long get_Parameter_value<long>(const char*, long, int, char**);
template float get_Parameter_value<float>(const char*, float, int, char**);
template double get_Parameter_value<double>(const char*, double, int, char**);

// Needs an exact match of a whole argument; a match can only yield true, so vDefault matters just
// when the switch is absent.
bool get_switch(const char* sz_param_switch, bool vDefault, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], sz_param_switch) == 0)
            return true;
    }
    return vDefault;
}

// Prefix match, first hit wins: "-o" finds "-ofile" and returns "file", but also finds "-out" and
// returns "ut". A bare "-o" returns an empty string, not vDefault, and the following argument is
// never consulted.
std::string get_Parameter_str(const char* sz_param_switch, std::string vDefault, int argc, char** argv)
{
    const size_t n = strlen(sz_param_switch);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], sz_param_switch, n) == 0)
            return std::string(argv[i] + n);
    }
    return vDefault;
}

std::string get_Parameter(const char* sz_param_switch, std::string vDefault, int argc, char** argv)
{
    return get_Parameter_str(sz_param_switch, std::move(vDefault), argc, argv);
}

// The type of vDefault picks the overload and so the type parsed: 1 selects int, 1.0f float and
// 1.0 double.
int get_Parameter(const char* sz_param_switch, int vDefault, int argc, char** argv)
{
    return get_Parameter_value<int>(sz_param_switch, vDefault, argc, argv);
}

long get_Parameter(const char* sz_param_switch, long vDefault, int argc, char** argv)
{
    return get_Parameter_value<long>(sz_param_switch, vDefault, argc, argv);
}

float get_Parameter(const char* sz_param_switch, float vDefault, int argc, char** argv)
{
    return get_Parameter_value<float>(sz_param_switch, vDefault, argc, argv);
}

double get_Parameter(const char* sz_param_switch, double vDefault, int argc, char** argv)
{
    return get_Parameter_value<double>(sz_param_switch, vDefault, argc, argv);
}

// Among these overloads a string literal as default lands here, because pointer to bool is a
// built-in conversion and beats the one to std::string; pass a std::string to get text.
bool get_Parameter(const char* sz_param_switch, bool vDefault, int argc, char** argv)
{
    return get_Parameter_value<bool>(sz_param_switch, vDefault, argc, argv);
}
