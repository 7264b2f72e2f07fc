// The mixer part of the sound card interface, on the host: card N is the text
// file /dev/snd/controlC<N> under the device root, one control a line,
// "NAME=V[,V]..." optionally followed by a space and "MIN..MAX".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct mixer;
struct mixer_ctl;

// Reads the card's file; NULL when it is missing or malformed.
struct mixer* mixer_open(unsigned int card);
void mixer_close(struct mixer* mixer);

// NULL when the card has no control of that name.
struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* mixer, const char* name);
const char* mixer_ctl_get_name(struct mixer_ctl* ctl);
unsigned int mixer_ctl_get_num_values(struct mixer_ctl* ctl);
// The value, or -22 for an index past the control's values.
int mixer_ctl_get_value(struct mixer_ctl* ctl, unsigned int id);
// 0; -22 (nothing changed) for a value outside the control's range or an
// index past its values; -5 when the card file cannot be rewritten.
int mixer_ctl_set_value(struct mixer_ctl* ctl, unsigned int id, int value);

#ifdef __cplusplus
}
#endif
