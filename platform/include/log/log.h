// ALOG-style macros keyed on LOG_TAG, over the Android log interface.
#pragma once

#include <android/log.h>

#ifndef LOG_TAG
// Applies only when the including file has not defined LOG_TAG before this point.
#define LOG_TAG NULL
#endif

// Pastes ANDROID_ onto prio, so ALOG(LOG_WARN, ...) logs at ANDROID_LOG_WARN; a runtime priority
// variable cannot be passed.
#define ALOG(prio, tag, ...) __android_log_print(ANDROID_##prio, tag, __VA_ARGS__)
#define ALOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, LOG_TAG, __VA_ARGS__)
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define ALOGW(...) __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
