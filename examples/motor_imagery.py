"""Motor imagery: two imagined movements told apart from 8-channel EEG.

Each synthetic trial is two seconds of 250 Hz EEG. A 10 Hz mu rhythm sits on two sources,
one over each hemisphere; imagining the left hand weakens the right-hemisphere rhythm and
imagining the right hand the left-hemisphere one (event-related desynchronisation). The
trials go two ways:

1. band-pass 8-30 Hz -> common average reference -> AdaptiveCsp -> log-variance -> Lda;
2. the same filtered trials as covariance matrices -> MdmClassifier, and -> TangentSpace
   with a nearest-mean rule on the z-scored tangent vectors.

Both are trained on 60 trials and scored on 40 held-out ones.
"""
import numpy as np

import vantelis as vtl

rng = np.random.default_rng(7)
fs, channels, n_samples = 250.0, 8, 500
n_train, n_test = 60, 40
t = np.arange(n_samples) / fs
mixing = rng.standard_normal((channels, 4))          # 4 sources seen through 8 electrodes


def make_trial(label):
    """One trial (samples, channels), float32: label 0 = left hand, 1 = right hand."""
    left_mu, right_mu = (1.0, 0.5) if label == 1 else (0.5, 1.0)
    phase = rng.uniform(0, 2 * np.pi, 2)
    sources = np.column_stack([
        left_mu * np.sin(2 * np.pi * 10.0 * t + phase[0]),    # left-hemisphere mu
        right_mu * np.sin(2 * np.pi * 11.0 * t + phase[1]),   # right-hemisphere mu
        3.0 * rng.standard_normal(n_samples),                  # broadband background
        3.0 * rng.standard_normal(n_samples),
    ])
    eeg = sources @ mixing.T + 0.5 * rng.standard_normal((n_samples, channels))
    return eeg.astype(np.float32)


labels = np.array([i % 2 for i in range(n_train + n_test)], dtype=np.int64)
raw = [make_trial(label) for label in labels]

# Band-pass each channel (one IirFilter per channel, a fresh history per trial), then CAR.
car = vtl.CAR(channels)
trials = []
for trial in raw:
    bands = vtl.IirFilter.butterworth_bandpass(fs, 8.0, 30.0, order=4)
    filtered = np.empty_like(trial)
    for ch in range(channels):
        bands.reset()
        filtered[:, ch] = bands.process(np.ascontiguousarray(trial[:, ch]))
    trials.append(car.process(filtered).astype(np.float64))
trials = np.stack(trials)                                 # (trials, samples, channels)
train, test = slice(0, n_train), slice(n_train, None)

# Road 1: CSP filters from the training trials, log-variance features, shrinkage LDA.
csp = vtl.AdaptiveCsp(channels=channels, filters=4)
for trial, label in zip(trials[train], labels[train]):
    (csp.update_class1 if label == 0 else csp.update_class2)(trial)
csp.recompute_filters()


def log_variance(trial):
    return np.log(csp.apply_block(trial).var(axis=0))


features = np.array([log_variance(trial) for trial in trials])
lda = vtl.Lda(features=4, shrinkage=0.05)
lda.fit(features[train], labels[train])
csp_accuracy = lda.score(features[test], labels[test])
print(f"CSP + LDA accuracy on {n_test} held-out trials: {csp_accuracy:.2f}")

# Road 2: covariance matrices. CAR removes one degree of freedom, so each covariance is
# singular; a small ridge makes it positive definite.
covariances = np.array([np.cov(trial.T) for trial in trials])
covariances += 1e-3 * np.trace(covariances, axis1=1, axis2=2)[:, None, None] * np.eye(channels)
mdm = vtl.MdmClassifier(channels)
mdm.fit(covariances[train], labels[train])
mdm_accuracy = mdm.score(covariances[test], labels[test])
print(f"MDM accuracy on the same held-out trials:    {mdm_accuracy:.2f}")

tangent = vtl.TangentSpace(channels)
tangent.fit(vtl.frechet_mean(covariances[train]))
vectors = np.array([tangent.transform(c) for c in covariances])
vectors = (vectors - vectors[train].mean(axis=0)) / vectors[train].std(axis=0)  # z-score
centroids = np.array([vectors[train][labels[train] == k].mean(axis=0) for k in (0, 1)])
nearest = np.argmin(((vectors[test][:, None, :] - centroids[None]) ** 2).sum(axis=2), axis=1)
tangent_accuracy = float(np.mean(nearest == labels[test]))
print(f"Tangent space nearest-mean accuracy ({tangent.vector_length} values a trial): "
      f"{tangent_accuracy:.2f}")

for name, accuracy in [("CSP + LDA", csp_accuracy), ("MDM", mdm_accuracy),
                       ("tangent space", tangent_accuracy)]:
    if accuracy < 0.85:
        raise SystemExit(f"{name} separated the two imagined movements in only "
                         f"{accuracy:.0%} of the held-out trials")
