// Log class directories under a medium's murl directory.
#pragma once

enum CpClass {
  CLASS_MODEM = 0,
  CLASS_CONNECTIVITY = 1,
  CLASS_SENSORHUB = 2,
  CLASS_AUDIO = 3,
  CLASS_POWERON = 4,
  CLASS_NUMBER = 5,
};

// Directory name of a class; null for a value out of range.
const char* cp_class_dir_name(int cls);
