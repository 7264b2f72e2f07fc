# The target "demo_programs": every program and library that scripts/demo.sh
# runs or loads, and nothing else, so a newcomer's first demo does not wait
# for the tests and benchmarks. A section of the demo that starts another
# program adds its target here; a name that is no target stops the
# configuration, since the demo would stop on it later.
set(PROJECT_DEMO_PROGRAMS
  # the road of one request, and the modem log daemon
  phone_sim dravmodem dravcli tolvd
  # the modem log daemon's storage engine on its own
  modemlog_probe
  # the fingerprint road
  fingerprint_ta fpsim fpctl fp_e2e
  # the fingerprint application's factory build and the synthetic touches its README shows
  fingerprint_ta_factory fp_synth
  # the diagnostic tools (the fake composer is copied at configuration)
  busmon_report fps
  # the smart amplifier
  smart_amp_paramgen smart_amp_wav
  # the encoder
  mp4enc yuv_psnr
  # face verification, detection and alignment
  fvctl fv_accuracy face_synth face_cli fa_eval face_track_demo
  # the camera sensor manager and the sensor plug-ins it loads by name
  camctl
  # the HIDL services and their clients
  hidl_servicemanager hidlctl halsim
  # what the HIDL READMEs' examples run or read
  hidl_test_server vendor_wifi_hostapd vendor_power)

function(project_add_demo_target)
  get_property(plugins DIRECTORY ${PROJECT_SOURCE_DIR}/camera_sensor/sim/plugins PROPERTY CAMERA_TEST_PLUGINS)
  set(targets ${PROJECT_DEMO_PROGRAMS} ${plugins})
  foreach(target IN LISTS targets)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "demo_programs: no target ${target}, which scripts/demo.sh runs")
    endif()
  endforeach()
  add_custom_target(demo_programs)
  add_dependencies(demo_programs ${targets})
  # The files they make, one path a line, for scripts/examples.sh to check
  # that every program a README runs from build/demo is made by the demo's
  # build (it runs the examples on a tree that has everything).
  set(files "${PROJECT_PROGRAM_DIR}/dumpsys")
  foreach(target IN LISTS targets)
    list(APPEND files "$<TARGET_FILE:${target}>")
  endforeach()
  list(JOIN files "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/demo_programs.txt CONTENT "${content}\n")
endfunction()
