/*
 * Describes, in plain C types, the calls that go both ways between the two binaries: launch values
 * and host functions passed in through one record, and the signatures used to call into the
 * library. Both sides must agree on each field's offset, and those offsets assume 8-byte pointers.
 */
#pragma once
/* The GPU library's bridge: the host-service record kel-probe hands to kel_gpu_initialize and the
   entry points kel-probe binds by name. Both deliverables are built separately, so the record's
   layout is fixed. */
#include <stdint.h>

#include "kel_dialog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Takes no context argument, so a visitor has to reach its own state through globals or statics. */
typedef void (*KelMappingVisitor)(uint64_t address, uint64_t size, uint8_t* shadow);

typedef struct KelGpuCallbacks {
    uint32_t struct_size; /* 136 */
    uint32_t sdk_version;
    uint32_t psf_attributes;
    uint32_t width;
    uint32_t height;
    /* Makes six 4-byte fields, 24 bytes in all, so that serial starts on an 8-byte boundary
       without a hidden gap. */
    uint32_t padding;
    const char* serial;
    const char* title;
    const char* user_dir;
    uint64_t (*tsc_frequency)(void);
    uint64_t (*process_time_us)(void);
    int32_t* (*errno_location)(void);
    uint8_t* (*backing)(uint64_t address, uint64_t size);
    uint64_t (*clamp)(uint64_t address, uint64_t size);
    void (*visit_mappings)(KelMappingVisitor visitor);
    int (*protect)(uint64_t address, uint64_t size, uint32_t permissions);
    uint64_t image_base;
    uint64_t (*mapping_epoch)(void);
    uint64_t (*mapping_lock_shared)(void);
    void (*mapping_unlock_shared)(void);
} KelGpuCallbacks;

/* Entry points of libkel-gpu. */
typedef int (*KelGpuInitialize)(const KelGpuCallbacks* callbacks);
typedef uint64_t (*KelGpuResolve)(const char* identity);
typedef int (*KelGpuFault)(void* context, uint64_t address);
typedef int (*KelGpuReadback)(uint64_t address, uint64_t size);
typedef int (*KelGpuInvalidate)(uint64_t address, uint64_t size);
typedef void (*KelGpuFileOpened)(const char* guest_path);
typedef void (*KelGpuMap)(uint64_t address, uint64_t size, uint8_t* shadow);
typedef int (*KelGpuDialogOpen)(const KelDialog* request);
typedef int (*KelGpuDialogPoll)(KelDialogResult* result);
typedef void (*KelGpuDialogClose)(void);
typedef int (*KelGpuDialogActive)(void);
typedef int (*KelGpuMenuShown)(void);
typedef int (*KelGpuMenuTake)(char* key, uint64_t key_size, char* value, uint64_t value_size);

#ifdef __cplusplus
} /* extern "C" */
/* Checked in C++ builds only. A pointer added after title, for example, would move tsc_frequency
   from 48 to 56 and stop the build here. */
static_assert(sizeof(KelGpuCallbacks) == 136, "KelGpuCallbacks layout is shared by two deliverables");
static_assert(__builtin_offsetof(KelGpuCallbacks, serial) == 24, "KelGpuCallbacks layout");
static_assert(__builtin_offsetof(KelGpuCallbacks, tsc_frequency) == 48, "KelGpuCallbacks layout");
static_assert(__builtin_offsetof(KelGpuCallbacks, image_base) == 104, "KelGpuCallbacks layout");
static_assert(__builtin_offsetof(KelGpuCallbacks, mapping_unlock_shared) == 128, "KelGpuCallbacks layout");
#endif
