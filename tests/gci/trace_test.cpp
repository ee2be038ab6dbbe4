// Trace lines and message dumps, byte for byte.
#include <cstring>

#include "gci/gci_fixture.h"

namespace {

using TraceTest = GciTest;

std::string dump(const char* label, const std::string& bytes) {
  testing::internal::CaptureStdout();
  trcDump(label, bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::string clean;
  for (char c : out)
    if (c != '\r') clean += c;
  return clean;
}

TEST_F(TraceTest, DumpOfThreeBytes) {
  EXPECT_EQ("VXTGCI: Send Message 'A..'  41 A FF\n", dump("Send Message", std::string("A\n\xff", 3)));
  EXPECT_EQ("VXTGCI: Receive Message '' \n", dump("Receive Message", ""));
}

TEST_F(TraceTest, DumpFoldsPastColumn72WithoutPrefix) {
  std::string bytes(70, 'x');
  std::string out = dump("Send Message", bytes);
  // Label and 22 characters reach column 72 (12 + 10 + 51 steps): the 52nd character folds.
  std::string expected = "VXTGCI: Send Message '" + std::string(51, 'x') + " \\\n" + std::string(19, 'x');
  ASSERT_EQ(expected, out.substr(0, expected.size()));
  EXPECT_EQ(std::string::npos, out.find("VXTGCI", 1));
  EXPECT_EQ('\n', out.back());
}

TEST_F(TraceTest, ArgumentsArePrintedAsTheyAreNeverAsFormats) {
  auto got = traced([] {
    trcLine("%s \"%.*s\" protocol=%s\n", "Call", 6, "%n%s%x", "%n%p");
    trcLine("Done\n");
  });
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("VXTGCI: Call \"%n%s%x\" protocol=%n%p", got[0]);
  EXPECT_EQ("VXTGCI: Done", got[1]);
}

TEST_F(TraceTest, TraceFileHoldsEveryLineAtOnce) {
  std::string file = path("trace.txt");
  ASSERT_TRUE(trcOpenFile(file.c_str()));
  trcLine("%u Networks\n", 3u);
  EXPECT_EQ("VXTGCI: 3 Networks", lines(testReadFile(file))[0]) << "flushed before the call returns";
  trcResetForTest();
}

TEST_F(TraceTest, TraceFileCannotBeOpened) {
  EXPECT_FALSE(trcOpenFile(path("no-such-dir/x/trace.txt").c_str()));
  EXPECT_EQ(stdout, trcStream());
}

}  // namespace
