/*
 * skf_dll_calls.h - skf.h for a program that reaches the DLL through
 * LoadLibrary and GetProcAddress instead of its import library: each
 * function is a pointer of the function's own type, filled by SkfDllBind
 * (skf_dll_binding.c), and each name stands for its pointer. The Windows
 * client's build includes this before skf_walkthrough.c (-include), so
 * that the walkthrough's calls, unchanged, go through the pointers.
 */
#ifndef QV_SKF_DLL_CALLS_H
#define QV_SKF_DLL_CALLS_H

#include "skf.h"

#define QV_SKF_EXPORT(name) extern __typeof__(&name) g_pfn##name;
#include "skf_dll_names.h"
#undef QV_SKF_EXPORT

/* Without QV_SKF_EXPORT the list renames each function to its pointer. */
#include "skf_dll_names.h"

#endif
