#include <gtest/gtest.h>
TEST(DesktopE2E, Placeholder) {}
