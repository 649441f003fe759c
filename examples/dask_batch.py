#!/usr/bin/env python3
"""Denoise every image of a folder with Dask, one image per task.

    python3 examples/dask_batch.py IN_DIR OUT_DIR [--levels 3] [--workers 4]
    python3 examples/dask_batch.py IN_DIR OUT_DIR --scheduler tcp://host:8786

The library keeps state inside a process while it runs (two globals and its
exchange file), so the tasks run in worker processes with one thread each:
one image at a time per process, each in a private working folder. Without
--scheduler a local cluster of worker processes is started; with it the
tasks go to a running Dask scheduler, whose workers may be on other machines
(start them with `dask worker tcp://host:8786 --nthreads 1`; each needs the
wavedenoise module and access to the folders).

Images are read and written with Pillow; results are 8-bit, colour images
denoised channel by channel, as the command-line tool does.
"""

import argparse
import os
import sys
from pathlib import Path

IMAGE_SUFFIXES = {".png", ".tif", ".tiff", ".pgm", ".ppm", ".pnm", ".jpg", ".jpeg"}


def denoise_file(src, dst, levels=3, seed=None):
    """One task: read src, denoise it, write dst. Runs in a worker process."""
    import numpy as np
    from PIL import Image

    import wavedenoise

    with Image.open(src) as im:
        x = np.asarray(im)
    y = wavedenoise.denoise(x, levels=levels, seed=seed)
    tmp = Path(dst).with_name("." + Path(dst).name + ".part")
    Image.fromarray(y).save(tmp, format=Image.registered_extensions()[Path(dst).suffix.lower()])
    os.replace(tmp, dst)
    return {"input": str(src), "output": str(dst), "pid": os.getpid()}


def images_in(folder):
    return sorted(p for p in Path(folder).iterdir() if p.is_file() and p.suffix.lower() in IMAGE_SUFFIXES)


def run_batch(client, in_dir, out_dir, levels=3, seed=None):
    """Submits one task per image of in_dir and waits for them all.

    Returns one record per image (input, output, pid of the worker process);
    a failing image raises its error here, after the others have finished.
    """
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    sources = images_in(in_dir)
    futures = [
        client.submit(denoise_file, str(src), str(out_dir / src.name), levels, seed, pure=False)
        for src in sources
    ]
    from distributed import wait

    wait(futures)
    return client.gather(futures)


def local_cluster(workers):
    """A cluster of worker processes on this machine, one thread each."""
    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        dashboard_address=":0")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("in_dir")
    ap.add_argument("out_dir")
    ap.add_argument("--levels", type=int, default=3, help="wavelet levels, 1 to 7 (default 3)")
    ap.add_argument("--seed", type=int, default=None, help="seed of the host's generator")
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                    help="worker processes of the local cluster")
    ap.add_argument("--scheduler", help="address of a running Dask scheduler instead of a local cluster")
    args = ap.parse_args(argv)

    from distributed import Client

    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = local_cluster(args.workers)
        client = Client(cluster)
    try:
        for r in run_batch(client, args.in_dir, args.out_dir, args.levels, args.seed):
            print(f"{r['input']} -> {r['output']}")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
