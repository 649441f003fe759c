## octave_load (CALLS, SIZE, LEVELS): wavedenoise called CALLS times in a row
## in one Octave session on a SIZE x SIZE image, with the resident memory of
## the session (from /proc/self/statm) and the median time per call printed
## every tenth of the run. Run with the build's bin folder on the path:
##   octave-cli --eval "addpath('build/bin'); addpath('bench'); octave_load(100, 512, 4)"
function octave_load (calls, n, levels)
  [c, r] = meshgrid (1:n, 1:n);
  img = 45 + 145 * (r > n/10 & r < 0.45*n & c > n/10 & c < 0.55*n);
  img = img + 80 * ((r/n - 0.7).^2 + (c/n - 0.65).^2 < 0.04);
  randn ("seed", 7);
  img = uint8 (img + 20 * randn (n));
  page = 4096;
  printf ("%d x %d, N = %d, %d calls; resident memory before the first: %.1f MiB\n", n, n, levels, calls, resident () * page / 2^20);
  printf ("| calls | resident (MiB) | median ms per call in the last tenth |\n|---|---|---|\n");
  tenth = max (floor (calls / 10), 1);
  times = [];
  first = 0;
  for k = 1:calls
    t0 = tic ();
    y = wavedenoise (img, levels);
    times(end+1) = toc (t0);
    now = resident () * page / 2^20;
    if (k == 1)
      first = now;
    endif
    if (k == 1 || mod (k, tenth) == 0)
      printf ("| %d | %.1f | %.1f |\n", k, now, 1000 * median (times));
      fflush (stdout);
      times = [];
    endif
  endfor
  printf ("growth after the first call: %+.1f MiB (%+.3f MiB a call)\n\n", now - first, (now - first) / max (calls - 1, 1));
endfunction

function pages = resident ()
  f = fopen ("/proc/self/statm");
  v = fscanf (f, "%d %d", 2);
  fclose (f);
  pages = v(2);
endfunction
