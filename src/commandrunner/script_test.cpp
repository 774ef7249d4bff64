#include "commandrunner/script.h"

#include <gtest/gtest.h>
