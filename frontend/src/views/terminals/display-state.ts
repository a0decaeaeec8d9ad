// While the display is off, the window can be resized under a screen nobody sees (a monitor gone,
// the session locked): the terminals keep their geometry then, so their programs are not reflowed
// for nothing, and fit again once the display is back or the monitors changed.
export const displayState = { asleep: false };
