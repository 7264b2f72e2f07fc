// Every line the daemon logs goes to the Android log under one tag, at error
// priority, beginning with the function's name; failures end with
// " [errno(text)]".
#pragma once

#undef LOG_TAG
#define LOG_TAG "VUDEDE"

#include <errno.h>
#include <log/log.h>
#include <string.h>
