## err = error_of (nout, f)
## The error that calling f for nout outputs raises; itself an error when
## the call raises none.
function err = error_of (nout, f)
  out = cell (1, nout);
  try
    if (nout == 0)
      f ();
    else
      [out{:}] = f ();
    endif
  catch err
    return;
  end_try_catch
  error ("wavedenoise_test:noError", "the call raised no error");
endfunction
