% WAVEDENOISE  Edge-preserving wavelet denoising of a grey-level image.
%
%   Y = wavedenoise(X, N)
%
%   X  image on the 0..255 scale (uint8 or double, M-by-P)
%   N  number of levels of the undecimated dyadic transform, 1..7
%   Y  the denoised image, uint8, of the size of X
%
%   Each level models the gradient magnitudes of the detail coefficients as
%   a mixture of two Rayleigh laws (noise and edges), fitted with fmincon
%   over the sample written to minimiza2.mat in the current folder; the fit
%   gives a per-pixel edge likelihood that scales the details before the
%   image is rebuilt. The random numbers come from rand, so rand("state", S)
%   before a call makes a run repeatable.
%
%   Example:
%     x = double(imread("noisy.png"));
%     rand("state", 1);
%     y = wavedenoise(x, 3);
%
%   See also maltrans2d, invmaltrans2d, rayfit.
