#pragma once
// Image files for the problem report's tests, made in memory: a PNG of random
// pixels, the same PNG grown to an exact size by a comment chunk before its
// end, and the smallest GIF.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm::desktop::testing {

// A PNG of w × h random RGBA pixels.
std::string noisePng(int width, int height);
// `png` with a tEXt chunk inserted before IEND so that it is exactly `size` bytes.
std::string paddedPng(const std::string& png, std::size_t size);

inline const std::string kTinyGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

}  // namespace qm::desktop::testing
