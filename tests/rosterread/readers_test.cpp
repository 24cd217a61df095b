#include <gtest/gtest.h>
#include "rosterread/detail.hpp"
TEST(Placeholder, Nothing) {}
