## b = resident_bytes ()
## The bytes of memory this Octave process holds now (resident pages).
function b = resident_bytes ()
  fid = fopen ("/proc/self/statm", "r");
  pages = fscanf (fid, "%d", 2);
  fclose (fid);
  b = pages(2) * 4096;
endfunction
