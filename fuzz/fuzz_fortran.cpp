// Fixed-width strings and byte order on arbitrary bytes, each call on a heap
// buffer of exactly the size the call may use.
#include "fuzz_common.h"
#include "mystds/mystds.h"

namespace {

void fuzz_c2fortran(fuzz::Input& in)
{
    // Runs from -8 to 39, so zero and negative lengths are tried too.
    const int length = static_cast<int>(in.byte() % 48) - 8;
    std::string text = in.text(40);
    // The block holds the larger of length and the text with its terminator: "abc" gets 10 bytes
    // for length 10, but 4 for length 2.
    fuzz::ExactText buf(text, length > 0 ? static_cast<size_t>(length) : 0);
    const std::vector<char> before(buf.p, buf.p + buf.n);
    FUZZ_CHECK(c_str2fortran_str(buf.p, length) == buf.p);
    const int n = static_cast<int>(text.size());
    for (int i = 0; i < static_cast<int>(before.size()); ++i) {
        // For "abc" and length 6, bytes 3 to 5 must turn blank, the terminator among them; a text
        // of length or more bytes must stay as it was.
        if (i >= n && i < length)
            FUZZ_CHECK(buf.p[i] == ' ');
        else
            FUZZ_CHECK(buf.p[i] == before[static_cast<size_t>(i)]);
    }
}

void fuzz_fortran2c(fuzz::Input& in)
{
    const int length = static_cast<int>(in.byte() % 40) - 4;
    std::string field = in.rest();
    if (length > 0)
        field.resize(static_cast<size_t>(length), ' ');
    char* buf = static_cast<char*>(malloc(field.empty() ? 1 : field.size()));
    memcpy(buf, field.data(), field.size());
    FUZZ_CHECK(fortran_str2c_str(buf, length) == buf);
    // Only the trailing run of blanks becomes zeros: "A B  " with length 5 gives keep 3, so the
    // inner blank stays. A length of 0 or less expects no change.
    int keep = length;
    while (keep > 0 && field[static_cast<size_t>(keep) - 1] == ' ')
        --keep;
    for (int i = 0; i < static_cast<int>(field.size()); ++i)
        FUZZ_CHECK(buf[i] == (i >= keep && i < length ? '\0' : field[static_cast<size_t>(i)]));
    free(buf);
}

void fuzz_sun2pc(fuzz::Input& in)
{
    const int nSize = static_cast<int>(static_cast<int8_t>(in.byte()));
    const int ibyte = static_cast<int>(static_cast<int8_t>(in.byte()));
    // Other sizes must leave the buffer alone, so one byte is enough to pass for them.
    const bool bArray = nSize > 0 && ibyte > 0 && ibyte <= 32;
    const size_t nBytes = bArray ? static_cast<size_t>(nSize) * static_cast<size_t>(ibyte) : 1;
    std::string bytes = in.rest();
    bytes.resize(nBytes, '\x5a');
    char* buf = static_cast<char*>(malloc(nBytes));
    memcpy(buf, bytes.data(), nBytes);
    int r;
    {
        fuzz::QuietStdout quiet;
        r = Sun2PC(buf, nSize, ibyte);
    }
    // The result depends on ibyte alone: zero or negative sizes still give 1.
    FUZZ_CHECK(r == (ibyte > 32 ? 0 : 1));
    if (!bArray) {
        FUZZ_CHECK(buf[0] == bytes[0]);
    } else {
        for (size_t i = 0; i < nBytes; ++i) {
            // Start of the element holding byte i: with ibyte 4, byte 6 has e = 4 and j = 2, and
            // must come from byte 5.
            size_t e = i / static_cast<size_t>(ibyte) * static_cast<size_t>(ibyte);
            size_t j = i - e;
            FUZZ_CHECK(buf[i] == bytes[e + static_cast<size_t>(ibyte) - 1 - j]);
        }
        // Reversing each element twice must restore the input.
        Sun2PC(buf, nSize, ibyte);
        FUZZ_CHECK(memcmp(buf, bytes.data(), nBytes) == 0);
    }
    free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    switch (in.byte() % 3) {
    case 0:
        fuzz_c2fortran(in);
        break;
    case 1:
        fuzz_fortran2c(in);
        break;
    default:
        fuzz_sun2pc(in);
        break;
    }
    return 0;
}
