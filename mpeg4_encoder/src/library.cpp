// The shared library mpeg4_sw_encoder: every unit comes from the static
// library, which is linked whole; exports.map lists what it exports.
