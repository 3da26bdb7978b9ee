// The main of every test program: it starts as the program does, so that a
// write to a pipe or socket whose reader has gone fails with EPIPE instead of
// killing the test (a child that exits before reading its input).
#include <gmock/gmock.h>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  vorn::ignore_sigpipe();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
