/*
 * skf_dll_binding.h - what the Windows client and the code it builds with
 * skf.h share. This header includes neither skf.h nor windows.h, whose base
 * types clash, so that both sides can include it.
 */
#ifndef QV_SKF_DLL_BINDING_H
#define QV_SKF_DLL_BINDING_H

/* A function of the DLL as GetProcAddress hands it out; the binding casts
   it to the function's own type from skf.h. */
typedef void (*SkfDllProc)(void);
typedef SkfDllProc (*PFN_SkfDllResolve)(void* pModule, const char* szName);

/* Sets the pointer of every function skf.h declares to what pfnResolve
   finds for its name in pModule. Prints each name not found; returns their
   number and counts the names found into *pnResolved. */
int SkfDllBind(PFN_SkfDllResolve pfnResolve, void* pModule, int* pnResolved);

/* The walkthrough's main (skf_walkthrough.c, built into the Windows client
   under this name with every SKF call going through the pointers). */
int SkfWalkthroughMain(int argc, char** argv);

#endif
