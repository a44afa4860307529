#include "platform/errorResponder.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

TEST(ErrorResponder, FailureForOpenErrorOnEachRoad) {
  struct {
    int error;
    int file, page, lookup;  // the status on each road
  } cases[] = {
      {ENOENT, 404, 404, 404},                           // gone
      {ENOTDIR, 404, 404, 404},                          // a file used as a directory
      {EACCES, 403, 404, 404},                           // refused
      {EPERM, 403, 404, 404},   {ENXIO, 403, 404, 404},  // a socket
      {EIO, 500, 404, 404},                              // anything else
      {EMFILE, 500, 404, 404},  {ELOOP, 500, 404, 404},
  };
  for (auto& c : cases) {
    EXPECT_EQ(failureForOpenError(c.error, openRoad::file).status, c.file) << c.error;
    EXPECT_EQ(failureForOpenError(c.error, openRoad::page).status, c.page) << c.error;
    EXPECT_EQ(failureForOpenError(c.error, openRoad::lookup).status, c.lookup) << c.error;
  }
  // one message for each status, whatever the road
  EXPECT_EQ(failureForOpenError(ENOENT, openRoad::file).message, "404 page not found");
  EXPECT_EQ(failureForOpenError(EACCES, openRoad::page).message, "404 page not found");
  EXPECT_EQ(failureForOpenError(EACCES, openRoad::file).message, "403 Forbidden");
  EXPECT_EQ(failureForOpenError(EIO, openRoad::file).message, "500 Internal Server Error");
}

}  // namespace
}  // namespace platform
