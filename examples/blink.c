// SPDX-License-Identifier: GPL-3.0-or-later
// Blink: runs a light back and forth over eight LEDs on port 1 of an
// AT89S51/52 at 12 MHz; while the button on P3.2 is held down, all LEDs
// flash together instead. An LED lights when its pin is driven low.
//
// Build with SDCC:  sdcc -mmcs51 blink.c && packihx blink.ihx > blink.hex
#include <8051.h>

static __code const unsigned char runner[] = {
    0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F,
    0xBF, 0xDF, 0xEF, 0xF7, 0xFB, 0xFD,
};

static __code const unsigned char flash[] = {0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF};

#define BUTTON P3_2

// About `ms` milliseconds: the inner loop takes some 1000 machine cycles.
static void delay(unsigned int ms) {
  while (ms--) {
    unsigned char i = 250;
    while (--i) {
      __asm nop __endasm;
      __asm nop __endasm;
    }
  }
}

void main(void) {
  unsigned char step = 0;
  for (;;) {
    if (BUTTON) {
      if (step >= sizeof runner) step = 0;
      P1 = runner[step];
      delay(120);
    } else {
      if (step >= sizeof flash) step = 0;
      P1 = flash[step];
      delay(250);
    }
    ++step;
  }
}
