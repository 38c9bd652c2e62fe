// Runs of the real program on piped input: what main adds to the reader, names, messages and
// exit statuses, alike from a file and from /dev/stdin.
#include <string>
#include <utility>
#include <vector>

#include "reader_cases.h"

namespace {

using namespace reader_cases;

// ---- Piped input, end to end ------------------------------------------------------------

std::string replaced(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// `cat FILE | partial2txt -partial=/dev/stdin` must be the run on FILE, with /dev/stdin for
// its name: whole, and cut once in each row of the failure table.
TEST(ReaderPipes, PipedInputGivesTheFileRunWholeAndCut)
{
    TempDir dir;
    for (int W : {4, 8}) {
        for (PartialByteOrder order : {LE, BE}) {
            const std::string bytes = fixture(W, order, kTwoBlocks, dir);
            const std::vector<Record> recs = records::parse(bytes, W, order);
            ASSERT_EQ(recs.size(), 11u);
            const size_t w = static_cast<size_t>(W);
            const Record& station2 = recs[6];
            const Record& point2 = recs[4];
            const std::pair<const char*, size_t> cuts[] = {
                {"whole", bytes.size()},
                {"at a block boundary", station2.begin},
                {"inside a station name", station2.begin + w + 3},
                {"in a station's trailing marker", station2.begin + w + 8 + 1},
                {"inside a LINE2 payload", recs[8].begin + w + 20},
                {"inside a point's leading marker", point2.begin + 1},
                {"in a point's trailing marker", point2.payload_end + 2},
            };
            for (const auto& cut : cuts) {
                SCOPED_TRACE(param_name(W, order) + ", cut " + cut.first);
                const std::string path = dir / "cut.bin";
                support::write_file(path, bytes.substr(0, cut.second));
                const records::End e = records::end_of_cut(recs, cut.second, W);
                for (bool bSilent : {false, true}) {
                    std::vector<std::string> argv = {kProgram, "-partial=" + path, "-out=-"};
                    if (bSilent)
                        argv.push_back("-s");
                    support::RunResult file = support::run(argv);
                    argv[1] = "-partial=/dev/stdin";
                    support::RunResult piped = support::run_piped(argv, bytes.substr(0, cut.second));
                    EXPECT_EQ(file.status, e.status == PARTIAL_END ? 0 : 1);
                    EXPECT_EQ(file.err, (bSilent ? "" : "ByteNo = " + std::to_string(W) + ".\n") +
                                            row_message(e.status, path));
                    if (bSilent) {
                        EXPECT_EQ(file.out, e.table);
                    }
                    EXPECT_EQ(piped.status, file.status);
                    EXPECT_EQ(piped.out, replaced(file.out, path, "/dev/stdin"));
                    EXPECT_EQ(piped.err, replaced(file.err, path, "/dev/stdin"));
                }
            }
        }
    }
}

}  // namespace
