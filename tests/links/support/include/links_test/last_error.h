// Checks of the calling thread's last-error value. The platform's ERROR_*
// constants are signed on Windows and GetLastError is unsigned, so the
// expected code is brought to the type GetLastError returns.
#pragma once

#include <gtest/gtest.h>
#include <ktvhd_platform.h>

#define EXPECT_LAST_ERROR(code) EXPECT_EQ(static_cast<DWORD>(code), GetLastError())
