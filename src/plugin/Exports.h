// The fifteen functions the host finds by name. All are called by the host on its main
// thread; none lets an exception through. Every argument and result is 32 bits wide on the
// real host.
#pragma once

#include <cstdint>

#include "platform/Abi.h"

KONDRAL_API int KONDRAL_STDCALL BKC_OnStart();
KONDRAL_API int KONDRAL_STDCALL BKC_OnExit();
KONDRAL_API int KONDRAL_STDCALL BKC_OnMenuInit(void* window, void* menu, int menuType);
KONDRAL_API int KONDRAL_STDCALL BKC_OnOpenFolder(const char* folder);
KONDRAL_API int KONDRAL_STDCALL BKC_OnOpenMail(const char* mail);
KONDRAL_API int KONDRAL_STDCALL BKC_OnEveryMinute();
KONDRAL_API int KONDRAL_STDCALL BKC_OnOpenCompose(void* window, int mode);
KONDRAL_API int KONDRAL_STDCALL BKC_OnOutgoing(void* window, int mode);
KONDRAL_API int KONDRAL_STDCALL BKC_OnKeyDispatch(void* window, int key, int shift);
KONDRAL_API int KONDRAL_STDCALL BKC_OnRetrieve(const char* mail, const char* mailId);
KONDRAL_API int KONDRAL_STDCALL BKC_OnSend(const char* text);
KONDRAL_API int KONDRAL_STDCALL BKC_OnFinishRetrieve(int count);
KONDRAL_API int KONDRAL_STDCALL BKC_OnPlugInSetup(void* window);
KONDRAL_API int KONDRAL_STDCALL BKC_OnPlugInInfo(void* record);
KONDRAL_API int KONDRAL_STDCALL BKC_OnDragDrop(const char* target, const char* source, int count,
                                               int effect);
