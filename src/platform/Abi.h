// Calling convention and symbol visibility at the host boundary.
#pragma once

#if defined(_WIN32)
#define KONDRAL_STDCALL __stdcall
#define KONDRAL_API extern "C"
#else
#define KONDRAL_STDCALL
#define KONDRAL_API extern "C" __attribute__((visibility("default")))
#endif
