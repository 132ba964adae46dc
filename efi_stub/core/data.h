// Where the stub's globals live. The image carries the stub's globals in its
// initialised data, so each holds the value the source gives it from the
// file itself: the loader's zero fill of the rest of the image is not needed
// to make them right. Every global of the stub that its code writes is
// defined with STUB_DATA(name), also those that start at 0.
#pragma once

#define STUB_DATA(name) [[gnu::section(".data.stub." #name)]]
