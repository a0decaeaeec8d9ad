// A command line for a host's shell: each word quoted where the shell would read it otherwise.

// One word for a POSIX shell: plain words as they are, anything else in single quotes.
export function shellWord(word: string): string {
  return /^[A-Za-z0-9_@%+=:,./-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

export function hostCommand(program: string, args: readonly string[]): string {
  return [program, ...args].map(shellWord).join(' ');
}
