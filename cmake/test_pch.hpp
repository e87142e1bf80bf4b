// The library's precompiled headers plus GoogleTest, for every test executable.
#pragma once

#include "cmake/pch.hpp"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
